/*
 * Brings the local enterprise artifacts in line with the manifest the service signs for them. The
 * entry points check the connection under the process-wide lock, then sync_connected sends a
 * summary of what is installed, verifies the answer, turns it into a plan and either refreshes the
 * current generation or applies a new one. Signature, header and version have to pass before a
 * plan reaches apply_generation. Failures travel up as error strings, and one from sync_connected
 * also has the sync status set to stale.
 */
#include "enterprise/sync_artifacts.hpp"

#include <algorithm>
#include <mutex>

#include "enterprise/artifact_installers.hpp"
#include "enterprise/connection_rows.hpp"
#include "enterprise/connection_tokens.hpp"
#include "enterprise/detail/service_record.hpp"
#include "enterprise/enterprise_texts.hpp"
#include "enterprise/generation_store.hpp"
#include "enterprise/manifest_signature.hpp"
#include "enterprise/reconcile_snapshot.hpp"
#include "enterprise/sync_apply.hpp"
#include "file_access/file_policy_lock.hpp"
#include "secrets/secret_store.hpp"

namespace morvane::enterprise {
namespace {

// The whole process syncs one manifest at a time.
std::mutex& sync_lock() {
  static std::mutex lock;
  return lock;
}

// The installed artifacts go out as a JSON array even when there are none: starting from array()
// gives [] where a default json value would give null. An artifact without a hash keeps its
// content_sha256 member, as null.
std::string manifest_request_body(const EnterpriseService& service, const std::string& enterprise_id,
                                  const std::vector<InstalledArtifactSummary>& installed) {
  nlohmann::ordered_json artifacts = nlohmann::ordered_json::array();
  for (const auto& row : installed)
    artifacts.push_back({{"id", row.artifact_id},
                         {"kind", row.kind},
                         {"revision", row.revision},
                         {"content_sha256", row.content_sha256 ? nlohmann::ordered_json(*row.content_sha256)
                                                               : nlohmann::ordered_json(nullptr)},
                         {"status", row.status}});
  nlohmann::ordered_json body = {{"capabilities", {kManifestCapability}},
                                 {"enterprise_id", enterprise_id},
                                 {"desktop_client_id", service.desktop_client_id},
                                 {"app_version", std::string(app_version())},
                                 {"platform", kPlatform},
                                 {"arch", kArch},
                                 {"installed_artifacts", std::move(artifacts)}};
  return detail::compact_body(body);
}

// The manifest request; a token the service refuses is deleted, a fresh one
// obtained and the request sent once more.
std::expected<BackendSignedArtifactManifestResponse, std::string> fetch_with_token_retry(
    const EnterpriseService& service, const std::string& enterprise_id, const std::string& body) {
  auto token = service.artifact_token(enterprise_id);
  if (!token) return std::unexpected(std::move(token.error()));
  // Follows the token through a retry: the lambda overwrites it before it posts, so after a
  // refusal read_service_record gets the second token, the one its answer was obtained with.
  std::string bearer_sent;
  auto exchange = service.send_with_token_retry(enterprise_id, *token, {}, [&](const std::string& current) {
    bearer_sent = current;
    return post_service_json(service.client, kManifestPath, current, body);
  });
  if (!exchange.answer) return std::unexpected(std::move(exchange.answer.error()));
  return detail::read_service_record<BackendSignedArtifactManifestResponse>(*exchange.answer, {bearer_sent});
}

std::size_t count(const ReconcilePlan& plan, ReconcileAction action) {
  return static_cast<std::size_t>(std::ranges::count_if(plan.entries, [&](const auto& e) { return e.action == action; }));
}

std::expected<EnterpriseSyncResult, std::string> sync_connected(const EnterpriseService& service,
                                                                const std::string& enterprise_id,
                                                                const ArtifactInstallers& installers) {
  auto summaries = list_installed_artifact_summaries(service.db);
  if (!summaries) return std::unexpected(std::move(summaries.error()));
  auto envelope = fetch_with_token_retry(service, enterprise_id, manifest_request_body(service, enterprise_id, *summaries));
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  // From here on the verified manifest is used and the envelope is left alone, so no later step
  // works from unverified fields.
  auto manifest = verify_signed_manifest(*envelope, manifest_trust_list());
  if (!manifest) return std::unexpected(std::move(manifest.error()));

  // Loaded again after the request, so the header is checked against the member the row names now;
  // a row that has gone, or that names no member, gives nullopt.
  auto connection = load_connection_row(service.db);
  if (!connection) return std::unexpected(std::move(connection.error()));
  const std::optional<std::string> member = *connection ? (*connection)->enterprise_user_id : std::nullopt;
  if (auto header = validate_manifest_header(*manifest, enterprise_id, member); !header)
    return std::unexpected(std::move(header.error()));

  auto installed = list_installed_artifacts(service.db, enterprise_id);
  if (!installed) return std::unexpected(std::move(installed.error()));
  auto plan = build_reconcile_plan(enterprise_id, *manifest, *installed, service.data_folder, service.clock());
  if (!plan) return std::unexpected(std::move(plan.error()));
  const EnterpriseGenerationStore store{service.db};
  // Needs the plan's manifest key, hence its place after build_reconcile_plan, but it still stands
  // before the plan is refined and applied.
  if (auto version = store.validate_version(enterprise_id, manifest->manifest_version, plan->manifest_key); !version)
    return std::unexpected(std::move(version.error()));
  auto refined = reconcile_snapshot(service.db, std::move(*plan));
  if (!refined) return std::unexpected(std::move(refined.error()));
  auto current = store.current_manifest(enterprise_id);
  if (!current) return std::unexpected(std::move(current.error()));

  // The count covers the planned entries whatever their action; retired artifacts sit in their own
  // list and are not included.
  EnterpriseSyncResult result{true, "synced", refined->entries.size(), std::nullopt};
  const auto kept = count(*refined, ReconcileAction::Keep);
  // All three conditions are needed: with 5 entries, 5 kept and none retired under the same key
  // there is nothing to apply, but 4 kept, or one retired artifact, sends the same manifest
  // through apply_generation again.
  if (*current == refined->manifest_key && kept == refined->entries.size() && refined->retired.empty()) {
    {
      // The inner block releases the file policy lock before the credentials are applied; a failed
      // refresh ends the sync ahead of that step.
      auto lock = file_access::file_policy_write_lock();
      if (!lock) return std::unexpected(std::move(lock.error()));
      if (auto refreshed =
              refresh_sync_file_access(service.db, enterprise_id, refined->manifest_key, refined->policies);
          !refreshed)
        return std::unexpected(std::move(refreshed.error()));
    }
    if (auto credentials = installers.apply_credentials(enterprise_id, refined->entries); !credentials)
      return std::unexpected(std::move(credentials.error()));
    result.detail = fmt::format(fmt::runtime(kAlreadyCurrent), refined->manifest_key);
  } else {
    // Counted before the plan is moved into apply_generation, since refined cannot be relied on
    // for the text below.
    const auto installs = count(*refined, ReconcileAction::Install);
    const auto updates = count(*refined, ReconcileAction::Update);
    const auto retired = refined->retired.size();
    if (auto applied = apply_generation(service.db, service.data_folder, enterprise_id, std::move(*refined), installers);
        !applied)
      return std::unexpected(std::move(applied.error()));
    result.detail = fmt::format(fmt::runtime(kAppliedManifest), manifest->manifest_id, manifest->issued_at,
                                manifest->expires_at.value_or(""), manifest->role.value_or("unknown"),
                                manifest->permissions.size(), kept, installs, updates, retired);
    // Runs of processes the new generation brought may be reported now; a
    // failed upload is retried by the next one and fails no sync.
    (void)service.upload_usage_reports(enterprise_id);
  }
  // Both branches end here. If this write fails the sync counts as failed although the generation
  // may already be in place, and sync_artifacts goes on to record stale.
  if (auto status = service.update_sync_status("synced", std::nullopt); !status)
    return std::unexpected(std::move(status.error()));
  return result;
}

}  // namespace

std::expected<EnterpriseSyncResult, std::string> sync_artifacts(const EnterpriseService& service,
                                                                const ArtifactInstallers& installers) {
  // Held through the request and the installs, so a second caller waits for the whole sync.
  // std::mutex is not recursive: an installer must not call sync_artifacts on the same thread.
  std::lock_guard serial(sync_lock());
  auto connection = load_connection_row(service.db);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // Having no active connection is a result, not an error, and the stored sync status stays as it
  // was.
  if (!*connection || (*connection)->status != kActiveRow)
    return EnterpriseSyncResult{false, "not_connected", 0, std::nullopt};
  if (!(*connection)->enterprise_id) return std::unexpected(std::string(kMissingEnterpriseId));

  auto synced = sync_connected(service, *(*connection)->enterprise_id, installers);
  if (synced) return synced;
  // The error is passed without a move because synced is still returned below; if recording it
  // fails, the caller gets that failure in place of the sync's own.
  if (auto stale = service.update_sync_status("stale", synced.error()); !stale)
    return std::unexpected(std::move(stale.error()));
  return synced;
}

std::expected<EnterpriseSyncResult, std::string> sync_artifacts(const EnterpriseService& service) {
  return sync_artifacts(service, artifact_installers(service));
}

}  // namespace morvane::enterprise
