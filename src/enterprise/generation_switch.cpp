/*
 * Replaces an enterprise's current generation with a ready one inside the caller's transaction.
 * The old generation is demoted, managed resources are applied, artifact rows missing from the new
 * list are deleted, and the listed ones are written. Only then is the new generation promoted and
 * are jobs queued for the retired revision paths. An error after the demotion leaves the work half
 * done, so the caller must roll the transaction back. The revision list should be the one staged
 * earlier, because the switch updates revision rows and does not insert them.
 */
#include <string>
#include <utility>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/typed_columns.hpp"
#include "enterprise/generation_store.hpp"
#include "workspace/file_jobs.hpp"

namespace morvane::enterprise {
namespace {

using Done = std::expected<void, std::string>;

// The enterprise's rows that are neither published here nor listed by the
// new generation. One statement whatever the list's length, built of
// placeholders only, prepared for this call alone.
Done remove_unlisted_artifacts(db::Transaction& tx, const std::string& enterprise_id,
                               const std::vector<StagedArtifactRevision>& revisions) {
  // An empty list means the new generation has no artifacts, so all of the enterprise's rows go
  // except the published ones.
  if (revisions.empty()) {
    return tx.run("DELETE FROM enterprise_artifacts WHERE enterprise_id=?1 AND status<>'published'", enterprise_id);
  }
  std::string placeholders;
  // Each placeholder takes at most two characters: three revisions give "?,?,?", five characters
  // within the six reserved.
  placeholders.reserve(revisions.size() * 2);
  for (std::size_t i = 0; i < revisions.size(); ++i) placeholders += i == 0 ? "?" : ",?";
  const std::string sql = fmt::format(
      "DELETE FROM enterprise_artifacts WHERE enterprise_id=? AND status<>'published' AND artifact_id NOT IN ({})",
      placeholders);
  auto statement = tx.connection().prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error().message));
  if (auto bound = statement->bind(1, enterprise_id); !bound) return std::unexpected(std::move(bound.error().message));
  // Bare question marks are numbered from the left, and the enterprise id holds number 1. The
  // index is raised before each bind, so three revisions fill parameters 2, 3 and 4.
  int index = 1;
  for (const StagedArtifactRevision& revision : revisions) {
    if (auto bound = statement->bind(++index, revision.artifact_id); !bound) {
      return std::unexpected(std::move(bound.error().message));
    }
  }
  if (auto ran = statement->run(); !ran) return std::unexpected(std::move(ran.error().message));
  return {};
}

// Writes one artifact in two places. The staged revision row is pointed at this generation, which
// matters when the row came from an earlier one: staging leaves such a row untouched, so its
// generation, descriptor and hash are brought up to date here. The artifact row is then inserted
// or overwritten.
Done write_revision_and_artifact(db::Transaction& tx, const GenerationSwitch& input,
                                 const StagedArtifactRevision& revision) {
  if (Done attached = tx.run(
          "UPDATE enterprise_artifact_revisions\n"
          "SET generation_id=?1,\n"
          "kind=?2,\n"
          "immutable_relative_path=?3,\n"
          "descriptor_json=?4,\n"
          "content_sha256=?5\n"
          "WHERE enterprise_id=?6\n"
          "AND artifact_id=?7\n"
          "AND revision=?8",
          input.generation_id, revision.kind, revision.immutable_relative_path, revision.descriptor_json,
          revision.content_sha256, input.enterprise_id, revision.artifact_id, revision.revision);
      !attached)
    return attached;
  // The conflict key is artifact_id alone, so an existing row with that id takes on the new
  // enterprise, revision and status, even if it was published. installed_at is left out of the
  // update list and keeps the time of the first insert, while last_verified_at and updated_at move
  // to switched_at.
  return tx.run(
      "INSERT INTO enterprise_artifacts (\n"
      "artifact_id, enterprise_id, generation_id, kind, revision, name,\n"
      "description, local_kind, local_id, folder_path, manifest_json,\n"
      "content_sha256, status, last_error, installed_at, last_verified_at, updated_at\n"
      ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,NULL,?14,?14,?14)\n"
      "ON CONFLICT(artifact_id) DO UPDATE SET\n"
      "enterprise_id=excluded.enterprise_id, generation_id=excluded.generation_id,\n"
      "kind=excluded.kind, revision=excluded.revision, name=excluded.name,\n"
      "description=excluded.description, local_kind=excluded.local_kind,\n"
      "local_id=excluded.local_id, folder_path=excluded.folder_path,\n"
      "manifest_json=excluded.manifest_json, content_sha256=excluded.content_sha256,\n"
      "status=excluded.status, last_error=NULL,\n"
      "last_verified_at=excluded.last_verified_at, updated_at=excluded.updated_at",
      revision.artifact_id, input.enterprise_id, input.generation_id, revision.kind, revision.revision, revision.name,
      revision.description, revision.local_kind, revision.local_id, revision.folder_path, revision.descriptor_json,
      revision.content_sha256, revision.status, input.switched_at);
}

}  // namespace

// Returns the id of the generation that was replaced, or nothing when there was none.
std::expected<std::optional<std::string>, std::string> switch_current_generation(db::Transaction& tx,
                                                                                 GenerationSwitch input) {
  using Result = std::expected<std::optional<std::string>, std::string>;
  auto status = tx.query_optional("SELECT status FROM enterprise_sync_generations WHERE id=?1 AND enterprise_id=?2",
                                  [](const db::Statement& row) { return db::text_column(row, 0); },
                                  input.generation_id, input.enterprise_id);
  if (!status) return std::unexpected(std::move(status.error()));
  if (!*status) return std::unexpected(fmt::format(fmt::runtime(kGenerationNotFound), input.generation_id));
  // Repeating a finished switch succeeds without writing anything. The empty result looks the same
  // as that of a first switch, so it does not tell the caller which of the two happened.
  if (**status == "current") return Result(std::nullopt);
  if (**status != "ready") return std::unexpected(fmt::format(fmt::runtime(kGenerationNotReady), input.generation_id));

  // Must be read before the demotion, after which no row of this enterprise has the status
  // "current".
  auto previous = tx.query_optional("SELECT id FROM enterprise_sync_generations WHERE enterprise_id=?1 AND status='current'",
                                    [](const db::Statement& row) { return db::text_column(row, 0); },
                                    input.enterprise_id);
  if (!previous) return std::unexpected(std::move(previous.error()));
  // Demoted before the promotion: the index admits one current row at any time.
  if (Done demoted = tx.run(
          "UPDATE enterprise_sync_generations SET status='retiring' WHERE enterprise_id=?1 AND status='current'",
          input.enterprise_id);
      !demoted)
    return std::unexpected(std::move(demoted.error()));
  // The managed input is moved away here and must not be used further down; the other fields of
  // the input are still needed.
  if (Done managed = apply_managed_resources(tx, std::move(input.managed)); !managed) {
    return std::unexpected(std::move(managed.error()));
  }
  if (Done removed = remove_unlisted_artifacts(tx, input.enterprise_id, input.revisions); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  for (const StagedArtifactRevision& revision : input.revisions) {
    if (Done written = write_revision_and_artifact(tx, input, revision); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  // The update tests for "ready" again, and the count below turns a promotion that matched no row
  // into an error instead of leaving the enterprise without a current generation.
  if (Done promoted = tx.run(
          "UPDATE enterprise_sync_generations SET status='current', committed_at=?1, error=NULL WHERE id=?2 AND "
          "enterprise_id=?3 AND status='ready'",
          input.switched_at, input.generation_id, input.enterprise_id);
      !promoted)
    return std::unexpected(std::move(promoted.error()));
  if (tx.changes() != 1) return std::unexpected(fmt::format(fmt::runtime(kGenerationNotSwitched), input.generation_id));
  // The jobs are queued through the same transaction as the switch, so a rollback drops them too
  // and no path is retired for a switch that did not happen.
  for (const std::string& path : input.retired_revision_paths) {
    auto job = workspace::enqueue_file_job(tx, workspace::FileJobOperation::retire_revision, path,
                                           input.now_unix_seconds);
    if (!job) return std::unexpected(std::move(job.error()));
  }
  return Result(std::move(*previous));
}

}  // namespace morvane::enterprise
