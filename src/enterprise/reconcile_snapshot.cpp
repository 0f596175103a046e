/*
 * Corrects a provisional plan against the database inside one read transaction. Each entry first
 * goes through refine, which binds it to its local row, downgrades a Keep that the stored facts do
 * not support to an Update, and otherwise copies the stored install facts into the item. Only
 * after that does refresh_text serialize the item, because the text has to include the copied
 * facts. An error in any query ends the read and drops the whole plan.
 */
#include "enterprise/reconcile_snapshot.hpp"

#include <optional>

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "db/typed_columns.hpp"
#include "utils/text.hpp"

namespace morvane::enterprise {
namespace {

struct StoredArtifact {
  std::optional<std::string> local_id;
  std::string manifest_json;
};

// Two layers of result: the outer one fails when the query does, the inner one is empty when no
// row matched. Callers have to test both before using the id.
std::expected<std::optional<std::string>, std::string> first_id(db::Transaction& tx, const char* sql,
                                                                const std::string& artifact_id) {
  return tx.query_optional(sql, [](const db::Statement& row) { return db::text_column(row, 0); }, artifact_id);
}

// A value of whitespace alone counts as missing, so a blank hash or version cannot pass for a real
// one.
bool has_text(const std::optional<std::string>& value) {
  return value && !trim_unicode_whitespace(*value).empty();
}

// Whether the stored copy holds what a kept artifact of this kind needs.
bool complete(const std::string& kind, const std::optional<EnterpriseArtifactManifestItem>& stored) {
  if (kind == "skill" || kind == "mcp_binary") return stored && !stored->installed_files.empty();
  if (kind == "process") return stored && has_text(stored->installed_content_sha256);
  return true;
}

// Binding to a local row is done for every action; the checks after it concern kept entries only,
// since Install and Update already lead to fresh work.
std::expected<void, std::string> refine(db::Transaction& tx, PlannedArtifact& entry) {
  auto& item = entry.item;
  auto stored_row = tx.query_optional(
      "SELECT local_id, manifest_json FROM enterprise_artifacts WHERE artifact_id=?1",
      [](const db::Statement& row) -> std::expected<StoredArtifact, std::string> {
        db::RowColumns columns(row);
        StoredArtifact stored{columns.optional_text(0), columns.text(1)};
        return columns.finish(std::move(stored));
      },
      item.id);
  if (!stored_row) return std::unexpected(std::move(stored_row.error()));

  // Archived processes do not match, so an artifact whose process was archived gets no id from
  // here.
  if (item.kind == "process") {
    auto process = first_id(tx,
                            "SELECT id FROM processes WHERE managed_by='enterprise_publisher' AND "
                            "managed_resource_id=?1 AND archived=0",
                            item.id);
    if (!process) return std::unexpected(std::move(process.error()));
    if (*process) entry.local_id = std::move(**process);
  } else if (item.kind == "model_endpoint") {
    // The id recorded with the artifact wins; the endpoint table is searched only when the
    // artifact has no row or its row has no id.
    if (*stored_row && (*stored_row)->local_id) {
      entry.local_id = (*stored_row)->local_id;
    } else {
      auto endpoint =
          first_id(tx, "SELECT id FROM model_endpoints WHERE managed_by='enterprise' AND managed_resource_id=?1", item.id);
      if (!endpoint) return std::unexpected(std::move(endpoint.error()));
      if (*endpoint) entry.local_id = std::move(**endpoint);
    }
  }
  if (entry.action != ReconcileAction::Keep) return {};

  // Stored text that cannot be parsed is treated like no stored text. For a skill, an MCP binary
  // or a process this ends in an Update, so a damaged row is replaced instead of stopping the
  // sync.
  std::optional<EnterpriseArtifactManifestItem> stored;
  if (*stored_row) {
    if (auto read = deserialize_manifest_item((*stored_row)->manifest_json)) stored = std::move(*read);
  }
  if (!complete(item.kind, stored)) {
    entry.action = ReconcileAction::Update;
  } else if (stored) {
    // The item was built from the incoming manifest, so without these moves the text written by
    // refresh_text would lose what the last install recorded.
    item.installed_files = std::move(stored->installed_files);
    item.publisher_verification = std::move(stored->publisher_verification);
    item.installed_content_sha256 = std::move(stored->installed_content_sha256);
  }

  // An entry without a local id skips this check and stays a Keep if the stored facts were
  // complete.
  if (item.kind == "process" && has_text(item.process_version) && entry.local_id) {
    const std::string version(trim_unicode_whitespace(*item.process_version));
    // Yields 1 only if the process points at this version and the version's row exists. A missing
    // or archived process gives no row, and an unset current version gives NULL or 0.
    auto current = tx.query_optional(
        "SELECT current_published_version=?2 AND EXISTS(SELECT 1 FROM process_versions WHERE process_id=?1 AND "
        "version=?2) FROM processes WHERE id=?1 AND archived=0",
        [](const db::Statement& row) { return db::optional_int64_column(row, 0); }, *entry.local_id, version);
    if (!current) return std::unexpected(std::move(current.error()));
    // Unwraps row, then value, then truth: no row, NULL and 0 all count as not current and lead to
    // an Update.
    const bool is_current = *current && **current && ***current != 0;
    if (!is_current) entry.action = ReconcileAction::Update;
  }
  return {};
}

void refresh_text(PlannedArtifact& entry) {
  const auto& item = entry.item;
  if (item.kind == "process") entry.content_sha256 = item.snapshot_sha256;
  else if (item.kind == "skill" || item.kind == "mcp_binary") entry.content_sha256 = item.archive_sha256;
  entry.manifest_json = manifest_json_text(item);
}

}  // namespace

std::expected<ReconcilePlan, std::string> reconcile_snapshot(const db::DbHandle& db, ReconcilePlan plan) {
  // Copied out first because the call below moves the plan into the lambda, and C++ does not fix
  // the order in which arguments are evaluated.
  std::string correlation = plan.manifest_key;
  return db::db_read(db, kOpReconcileSnapshot, std::move(correlation),
                     [plan = std::move(plan)](db::Transaction& tx) mutable -> std::expected<ReconcilePlan, std::string> {
                       for (auto& entry : plan.entries)
                         if (auto refined = refine(tx, entry); !refined) return std::unexpected(refined.error());
                       for (auto& entry : plan.entries) refresh_text(entry);
                       return std::move(plan);
                     });
}

}  // namespace morvane::enterprise
