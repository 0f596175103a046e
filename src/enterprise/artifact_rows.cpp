/*
 * Reads the enterprise tables without changing them: each function runs one query inside one read
 * transaction and maps its rows to plain values. The two lookups give an empty optional when
 * nothing matches, which is not an error. The two lists read columns by position, so a SELECT
 * list, the column indexes and the field order of the record must change together.
 */
#include "enterprise/artifact_rows.hpp"

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "db/typed_columns.hpp"

namespace morvane::enterprise {

std::expected<std::optional<std::string>, std::string> managed_model_local_id(const db::DbHandle& db,
                                                                              const std::string& resource_id) {
  return db::db_read(db, kOpModelLocalId, resource_id, [resource_id](db::Transaction& tx) {
    // An endpoint with the same resource id but another managed_by value is not returned.
    return tx.query_optional(
        "SELECT id FROM model_endpoints WHERE managed_by='enterprise' AND managed_resource_id=?1",
        [](const db::Statement& row) { return db::text_column(row, 0); }, resource_id);
  });
}

std::expected<std::optional<std::string>, std::string> artifact_local_id(const db::DbHandle& db,
                                                                         const std::string& artifact_id) {
  auto found = db::db_read(db, kOpArtifactLocalId, artifact_id, [artifact_id](db::Transaction& tx) {
    return tx.query_optional("SELECT local_id FROM enterprise_artifacts WHERE artifact_id=?1",
                             [](const db::Statement& row) { return db::optional_text_column(row, 0); }, artifact_id);
  });
  if (!found) return std::unexpected(std::move(found.error()));
  // Two optionals are nested here: the outer one is empty without a row, the inner one when
  // local_id is NULL. Both end as an empty result; only a row holding, say, 'srv-1' returns
  // 'srv-1'.
  if (!*found) return std::optional<std::string>();
  return std::move(**found);
}

std::expected<std::vector<InstalledArtifactSummary>, std::string> list_installed_artifact_summaries(
    const db::DbHandle& db) {
  return db::db_read(db, kOpArtifactListInstalled, "all", [](db::Transaction& tx) {
    return tx.query_rows(
        "SELECT artifact_id, kind, revision, content_sha256, status FROM enterprise_artifacts ORDER BY artifact_id",
        [](const db::Statement& row) {
          db::RowColumns columns(row);
          InstalledArtifactSummary summary{columns.text(0), columns.text(1), columns.text(2),
                                           columns.optional_text(3), columns.text(4)};
          return columns.finish(std::move(summary));
        });
  });
}

std::expected<std::vector<InstalledArtifactState>, std::string> list_installed_artifacts(
    const db::DbHandle& db, const std::string& enterprise_id) {
  return db::db_read(db, kOpGenerationListInstalled, enterprise_id, [enterprise_id](db::Transaction& tx) {
    // The LEFT JOIN keeps an artifact that has no matching revision row, with an empty immutable
    // path. Joining on the revision too means an artifact at revision 3 never gets the path of its
    // revision 2.
    return tx.query_rows(
        "SELECT ea.artifact_id, ea.kind, ea.revision, ea.local_kind, ea.local_id, ea.folder_path, ea.status, "
        "r.immutable_relative_path FROM enterprise_artifacts ea LEFT JOIN enterprise_artifact_revisions r "
        "ON r.enterprise_id=ea.enterprise_id AND r.artifact_id=ea.artifact_id AND r.revision=ea.revision "
        "WHERE ea.enterprise_id=?1 ORDER BY ea.artifact_id",
        [](const db::Statement& row) {
          db::RowColumns columns(row);
          // The values fill the struct by position, and neighbouring fields share a type, so a
          // swapped pair would still compile.
          InstalledArtifactState state{columns.text(0),          columns.text(1),          columns.text(2),
                                       columns.optional_text(3), columns.optional_text(4), columns.optional_text(5),
                                       columns.text(6),          columns.optional_text(7)};
          return columns.finish(std::move(state));
        },
        enterprise_id);
  });
}

}  // namespace morvane::enterprise
