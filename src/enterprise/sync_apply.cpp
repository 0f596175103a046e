/*
 * Carries out a reconcile plan as one generation, from "planning" through "staging" and "ready" to
 * the switch that makes it current. apply_generation owns the generation's fate, while
 * stage_and_switch does the work and notes in the shared Staging value what it has moved. Any
 * failure up to the switch rolls the noted skill promotions back, marks the generation failed and
 * removes its staging folder if the rollback succeeded. Credentials and retired artifacts are
 * handled only after the switch, when nothing is rolled back any more.
 */
#include "enterprise/sync_apply.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "enterprise/generation_store.hpp"
#include "enterprise/skill_promotion.hpp"
#include "enterprise/staging_folders.hpp"
#include "file_access/file_policy_lock.hpp"
#include "utils/time.hpp"

namespace morvane::enterprise {
namespace {

namespace fs = std::filesystem;

// `folder` relative to the managed files folder with "/" separators, when it
// lies inside it.
std::optional<std::string> inside_managed_files(const fs::path& folder, const fs::path& files) {
  // With files at /d/files, the folder /d/files/a/b gives "a/b" and /d/x gives "../x", hence no
  // value. The files folder itself gives "." and is left out too, since callers list the result as
  // obsolete.
  const auto relative = folder.lexically_normal().lexically_relative(files.lexically_normal());
  if (relative.empty() || *relative.begin() == ".." || relative == ".") return std::nullopt;
  return relative.generic_string();
}

// The stored relative path wins; the folder path is only a fallback, and one outside the managed
// files gives no value, so it is never listed as obsolete.
std::optional<std::string> old_path(const InstalledArtifactState& row, const fs::path& files) {
  if (row.immutable_relative_path && !row.immutable_relative_path->empty()) return row.immutable_relative_path;
  if (!row.folder_path) return std::nullopt;
  return inside_managed_files(*row.folder_path, files);
}

// The values are passed by position, so their order must follow the fields of
// StagedArtifactRevision. The entry's manifest_json has to be filled in before the call.
StagedArtifactRevision staged_revision(const PlannedArtifact& entry) {
  const auto& item = entry.item;
  return StagedArtifactRevision{item.id,
                                item.kind,
                                item.revision,
                                item.name,
                                entry.manifest_json,
                                entry.status,
                                item.description,
                                entry.local_kind,
                                entry.local_id,
                                entry.install_folder,
                                entry.immutable_relative_path,
                                entry.content_sha256};
}

// Progress of one run, held by apply_generation so that it outlives a failed stage_and_switch.
struct Staging {
  // In the order they were made; the rollback goes through them backwards.
  std::vector<SkillPromotion> promotions;
  std::vector<ManagedItem> managed;
  // Parallel to the plan's entries by index; stays false for kept ones.
  std::vector<bool> may_replace;
};

// Steps from staging to the switch; any failure here fails the generation.
std::expected<void, std::string> stage_and_switch(const db::DbHandle& db, const fs::path& data_folder,
                                                  const std::string& enterprise_id, const EnterpriseGeneration& generation,
                                                  ReconcilePlan& plan, const ArtifactInstallers& installers,
                                                  const fs::path& staging_root, Staging& staging) {
  const EnterpriseGenerationStore store{db};
  staging.may_replace.assign(plan.entries.size(), false);
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    auto& entry = plan.entries[i];
    if (entry.action == ReconcileAction::Keep) continue;
    auto installed = installers.install(staging_root, entry);
    if (!installed) return std::unexpected(std::move(installed.error()));
    // The installer's item replaces the planned one, which is why the manifest texts are made in a
    // second loop, after all installers have run.
    entry.item = std::move(installed->item);
    // Remembered from staging time, so that a folder appearing at the target before the promotion
    // makes it fail instead of being replaced.
    staging.may_replace[i] = installed->may_replace;
    if (installed->managed) staging.managed.push_back(std::move(*installed->managed));
  }
  std::vector<StagedArtifactRevision> revisions;
  // Kept entries are included: the new generation records the whole plan, not just its changes.
  for (auto& entry : plan.entries) {
    entry.manifest_json = manifest_json_text(entry.item);
    revisions.push_back(staged_revision(entry));
  }
  if (auto written = write_artifact_descriptor(staging_root, revisions); !written) return written;
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  // The revisions are recorded before any installed folder is touched.
  if (auto staged = store.stage_revisions(generation.id, enterprise_id, revisions, *now); !staged) return staged;

  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const auto& entry = plan.entries[i];
    if (entry.action == ReconcileAction::Keep) continue;
    // A skill that is not "published" may replace its folder, so its promotion can be undone. A
    // "published" skill, or another artifact with an immutable path, goes to a target that is
    // never overwritten. Anything else is not moved here.
    if (entry.item.kind == "skill" && entry.status != "published" && entry.install_folder) {
      auto promoted = promote_enterprise_skill(staging_root, entry.item.id, entry.item.revision,
                                               *entry.install_folder, staging.may_replace[i]);
      if (!promoted) return std::unexpected(std::move(promoted.error()));
      // Noted at once, so a failure in a later entry still rolls this one back.
      staging.promotions.push_back(std::move(*promoted));
    } else if (entry.install_folder && (entry.item.kind == "skill" || entry.immutable_relative_path)) {
      // Not noted for rollback: after a failed run the target stays, and a later promotion to the
      // same target keeps it and drops its own copy.
      auto promoted = promote_artifact_payload(staging_root, entry.item.id, entry.item.revision, *entry.install_folder);
      if (!promoted) return std::unexpected(std::move(promoted.error()));
    }
  }
  if (auto ready = store.transition(generation.id, "staging", "ready"); !ready) return ready;

  auto obsolete = obsolete_artifact_paths(plan, data_folder);
  auto staging_relative = ensure_managed_files_root(staging_root, data_folder);
  if (!staging_relative) return std::unexpected(std::move(staging_relative.error()));
  // On success the staging folder is not deleted here; its path is handed to the switch with the
  // other obsolete ones.
  obsolete.push_back(std::move(*staging_relative));

  // Taken only after the payloads have been moved, and held until this function returns, so it
  // covers the switch.
  auto lock = file_access::file_policy_write_lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto switched_at = utc_timestamp_now();
  if (!switched_at) return std::unexpected(std::move(switched_at.error()));
  ManagedResourceInput managed{enterprise_id, generation.id, std::move(staging.managed), plan.policies};
  // Must remain the last step that can fail: an error after a successful switch would make
  // apply_generation roll back skills the current generation uses.
  auto switched = store.switch_current(enterprise_id, generation.id, revisions, obsolete, *switched_at,
                                       unix_seconds_now(), std::move(managed));
  if (!switched) return std::unexpected(std::move(switched.error()));
  return {};
}

}  // namespace

std::vector<std::string> obsolete_artifact_paths(const ReconcilePlan& plan, const fs::path& data_folder) {
  const auto files = managed_files_folder(data_folder);
  std::vector<std::string> paths;
  for (const auto& entry : plan.entries) {
    // Only an update leaves an old place behind; retired rows are added below.
    if (entry.action != ReconcileAction::Update || !entry.previous) continue;
    const auto& row = *entry.previous;
    if (row.immutable_relative_path && !row.immutable_relative_path->empty()) {
      paths.push_back(*row.immutable_relative_path);
      continue;
    }
    if (!row.folder_path) continue;
    // A folder updated in place now holds the new content, so listing it would mark the live
    // folder obsolete.
    if (entry.install_folder && same_local_path(*row.folder_path, *entry.install_folder)) continue;
    if (auto relative = inside_managed_files(*row.folder_path, files)) paths.push_back(std::move(*relative));
  }
  for (const auto& row : plan.retired)
    if (auto path = old_path(row, files)) paths.push_back(std::move(*path));
  // unique drops only neighbouring duplicates, so the sort comes first: b, a, b becomes a, b.
  std::ranges::sort(paths);
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

std::expected<void, std::string> apply_generation(const db::DbHandle& db, const fs::path& data_folder,
                                                  const std::string& enterprise_id, ReconcilePlan plan,
                                                  const ArtifactInstallers& installers) {
  const EnterpriseGenerationStore store{db};
  auto started_at = utc_timestamp_now();
  if (!started_at) return std::unexpected(std::move(started_at.error()));
  auto generation = store.begin(enterprise_id, plan.manifest_key, *started_at);
  if (!generation) return std::unexpected(std::move(generation.error()));
  // Returns without calling fail, because a generation already past "planning" does not belong to
  // this call.
  if (generation->status != "planning")
    return std::unexpected(fmt::format(fmt::runtime(kGenerationNotPlanning), generation->id, generation->status));

  // From here the generation is this sync's: whatever fails fails it, so a
  // later sync is not blocked by one left in "staging" until a restart.
  Staging staging;
  // Set only once the folder has been created afresh, so a leftover whose markers could not be
  // settled is not removed on failure.
  std::optional<fs::path> staging_root;
  auto run = [&]() -> std::expected<void, std::string> {
    if (auto moved = store.transition(generation->id, "planning", "staging"); !moved) return moved;
    // A kept staging folder of this generation may still hold promotion
    // markers of a failed rollback: settle them before the folder goes.
    const auto leftover = enterprise_staging_folder(data_folder) / generation->id;
    // With an error code is_directory does not throw; a folder that cannot be examined counts as
    // absent here.
    std::error_code error;
    if (fs::is_directory(leftover, error))
      if (auto settled = recover_skill_promotions(data_folder, leftover); !settled) return settled;
    auto root = create_staging_dir(data_folder, generation->id);
    if (!root) return std::unexpected(std::move(root.error()));
    staging_root = *root;
    return stage_and_switch(db, data_folder, enterprise_id, *generation, plan, installers, *root, staging);
  };
  if (auto applied = run(); !applied) {
    std::string error = applied.error();
    // Has to run before the staging folder is removed, since the moved-aside skills wait inside
    // it.
    auto rolled_back = rollback_enterprise_skill(staging.promotions);
    if (!rolled_back)
      error = fmt::format(fmt::runtime(kSkillRollbackAlsoFailed), error, rolled_back.error());
    (void)store.fail(generation->id, error);
    // After a failed rollback the folder stays with its markers and backups, for the next run of
    // this generation or the next start to settle. A failed removal is ignored so that the caller
    // gets the original error.
    if (rolled_back && staging_root) (void)remove_staging_dir(*staging_root);
    return std::unexpected(std::move(error));
  }

  // The generation is already current, so an error here is returned without undoing it, and only
  // after every retired row has been handled.
  auto credentials = installers.apply_credentials(enterprise_id, plan.entries);
  for (const auto& row : plan.retired) installers.retire(enterprise_id, row);
  return credentials;
}

}  // namespace morvane::enterprise
