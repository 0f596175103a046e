/*
 * Keeps the status of each sync generation in enterprise_sync_generations and stages the artifact
 * revisions that belong to it. The free functions work on a transaction they are given, and the
 * store's methods and the load and fail_abandoned functions wrap them in one database read or
 * write. A sync begins a generation, moves it to staging, stages its revisions, moves it to ready
 * and then switches it in; it can be failed at any point before the switch. Status changes repeat
 * the expected old status in their WHERE clause, so a row that has moved on is left alone. Errors
 * come back as text in std::expected.
 */
#include "enterprise/generation_store.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "db/typed_columns.hpp"
#include "utils/ids.hpp"
#include "utils/text.hpp"

namespace morvane::enterprise {
namespace {

using Done = std::expected<void, std::string>;

// Reads columns by position, so every query that uses it must select id, enterprise_id,
// manifest_id and status in that order.
std::expected<EnterpriseGeneration, std::string> row_to_generation(const db::Statement& row) {
  db::RowColumns columns(row);
  EnterpriseGeneration generation{columns.text(0), columns.text(1), columns.text(2), columns.text(3)};
  return columns.finish(std::move(generation));
}

struct Move {
  std::string_view from;
  std::string_view to;
};
// The moves open to EnterpriseGenerationStore::transition. Two changes are absent because they
// need more than a new status: ready to current belongs to switch_current_generation, which also
// writes the artifact rows, and failed or retired back to planning belongs to begin_generation,
// which also clears the old outcome.
constexpr std::array<Move, 7> kLegalMoves = {{{"planning", "staging"},
                                              {"planning", "failed"},
                                              {"staging", "ready"},
                                              {"staging", "failed"},
                                              {"ready", "failed"},
                                              {"current", "retiring"},
                                              {"retiring", "retired"}}};

// The statement must give the id as its first column. The strings are moved out of the query's
// result into the set, so the result must not be read afterwards.
std::expected<std::unordered_set<std::string>, std::string> collect_generation_ids(db::Transaction& tx,
                                                                                   std::string_view sql) {
  auto ids = tx.query_rows(sql, [](const db::Statement& row) { return db::text_column(row, 0); });
  if (!ids) return std::unexpected(std::move(ids.error()));
  return std::unordered_set<std::string>(std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end()));
}

}  // namespace

// Both ends must match one table entry exactly. "planning" to "staging" is found, while "planning"
// to "ready" skips a step and "staging" to "staging" stands still, so both give false.
bool is_legal_generation_transition(std::string_view from, std::string_view to) {
  for (const Move& move : kLegalMoves) {
    if (move.from == from && move.to == to) return true;
  }
  return false;
}

// Decides from two lookups: the generation of this very manifest in any status, and the
// enterprise's unfinished generation of any manifest. The unfinished one is judged first, so
// another manifest's running sync blocks even a manifest that already has a row. Example: with A
// failed and B staging, beginning A returns kSyncInProgress naming B, and A stays failed.
std::expected<EnterpriseGeneration, std::string> begin_generation(db::Transaction& tx, const std::string& enterprise_id,
                                                                  const std::string& manifest_id,
                                                                  const std::string& started_at) {
  auto same_manifest = tx.query_optional(
      "SELECT id, enterprise_id, manifest_id, status\n"
      "FROM enterprise_sync_generations\n"
      "WHERE enterprise_id = ?1 AND manifest_id = ?2",
      row_to_generation, enterprise_id, manifest_id);
  if (!same_manifest) return std::unexpected(std::move(same_manifest.error()));
  // Planning, staging and ready are the unfinished statuses; a current or retiring generation does
  // not block a new one.
  auto active = tx.query_optional(
      "SELECT id, enterprise_id, manifest_id, status\n"
      "FROM enterprise_sync_generations\n"
      "WHERE enterprise_id = ?1\n"
      "AND status IN ('planning','staging','ready')\n"
      "LIMIT 1",
      row_to_generation, enterprise_id);
  if (!active) return std::unexpected(std::move(active.error()));

  if (*active) {
    // Beginning the same manifest again joins the running generation as it stands: its status may
    // already be staging or ready, and started_at keeps its first value.
    if ((*active)->manifest_id == manifest_id) return std::move(**active);
    return std::unexpected(fmt::format(fmt::runtime(kSyncInProgress), enterprise_id, (*active)->manifest_id));
  }
  if (!*same_manifest) {
    EnterpriseGeneration created{new_prefixed_id(kGenerationIdPrefix), enterprise_id, manifest_id, "planning"};
    if (Done inserted = tx.run(
            "INSERT INTO enterprise_sync_generations (\n"
            "id, enterprise_id, manifest_id, status, started_at\n"
            ")\n"
            "VALUES (?1, ?2, ?3, 'planning', ?4)",
            created.id, enterprise_id, manifest_id, started_at);
        !inserted)
      return std::unexpected(std::move(inserted.error()));
    return created;
  }
  EnterpriseGeneration found = std::move(**same_manifest);
  // A current or retiring generation is returned unchanged, so the caller must look at the status
  // and not assume "planning".
  if (found.status != "failed" && found.status != "retired") return found;
  // A restart keeps the row and its id and clears the error and commit time of the earlier run.
  // Revision rows staged under that id are not touched here.
  if (Done restarted = tx.run(
          "UPDATE enterprise_sync_generations\n"
          "SET status='planning', started_at=?1, error=NULL, committed_at=NULL\n"
          "WHERE id=?2 AND status IN ('failed','retired')",
          started_at, found.id);
      !restarted)
    return std::unexpected(std::move(restarted.error()));
  if (tx.changes() != 1) return std::unexpected(fmt::format(fmt::runtime(kGenerationNotRestarted), found.id));
  // The record was read before the update, so its status is brought in line by hand before it is
  // returned.
  found.status = "planning";
  return found;
}

// Compares and sets the status in one statement but does not check that the move is legal. A
// caller that runs this on its own transaction has to ask is_legal_generation_transition first, as
// EnterpriseGenerationStore::transition does.
std::expected<void, std::string> transition_generation(db::Transaction& tx, const std::string& generation_id,
                                                       const std::string& from, const std::string& to) {
  if (Done moved = tx.run(
          "UPDATE enterprise_sync_generations\n"
          "SET status = ?1\n"
          "WHERE id = ?2 AND status = ?3",
          to, generation_id, from);
      !moved)
    return moved;
  // No changed row means that the id is unknown or that the status is no longer `from`; the
  // message is the same for both. Example: when two callers both try staging to ready, the second
  // one matches nothing and gets this error.
  if (tx.changes() != 1) return std::unexpected(fmt::format(fmt::runtime(kGenerationNotInState), generation_id, from));
  return {};
}

// Accepts the three unfinished statuses, so the caller need not know which one the generation has
// reached. A current generation cannot be failed, and failing one twice is an error, because the
// second update matches no row. The error text stays on the row until a restart clears it.
std::expected<void, std::string> fail_generation(db::Transaction& tx, const std::string& generation_id,
                                                 const std::string& error) {
  if (Done failed = tx.run(
          "UPDATE enterprise_sync_generations\n"
          "SET status = 'failed', error = ?1\n"
          "WHERE id = ?2 AND status IN ('planning', 'staging', 'ready')",
          error, generation_id);
      !failed)
    return failed;
  if (tx.changes() != 1) return std::unexpected(fmt::format(fmt::runtime(kGenerationCannotFail), generation_id));
  return {};
}

// Adds the revision rows that the switch later attaches and refreshes. The generation must be
// staging and belong to the given enterprise, which is checked even when the list is empty. A
// failed insert ends the loop at once, and undoing the rows before it is left to the transaction.
std::expected<void, std::string> stage_generation_revisions(db::Transaction& tx, const std::string& generation_id,
                                                            const std::string& enterprise_id,
                                                            const std::vector<StagedArtifactRevision>& revisions,
                                                            const std::string& created_at) {
  // EXISTS gives exactly one row holding 0 or 1, so an unknown id, another enterprise's id and a
  // wrong status all arrive as false and not as a missing row.
  auto staging = tx.query_one(
      "SELECT EXISTS(SELECT 1 FROM enterprise_sync_generations WHERE id=?1 AND enterprise_id=?2 AND "
      "status='staging')",
      [](const db::Statement& row) { return row.column_int64(0) != 0; }, generation_id, enterprise_id);
  if (!staging) return std::unexpected(std::move(staging.error()));
  if (!*staging) return std::unexpected(fmt::format(fmt::runtime(kGenerationNotStaging), generation_id));
  for (const StagedArtifactRevision& revision : revisions) {
    // A revision the enterprise already has keeps its row, whoever wrote it.
    if (Done inserted = tx.run(
            "INSERT INTO enterprise_artifact_revisions (id, enterprise_id, generation_id, artifact_id, kind, "
            "revision, immutable_relative_path, descriptor_json, content_sha256, created_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
            "ON CONFLICT(enterprise_id, artifact_id, revision) DO NOTHING",
            new_prefixed_id(kRevisionIdPrefix), enterprise_id, generation_id, revision.artifact_id, revision.kind,
            revision.revision, revision.immutable_relative_path, revision.descriptor_json, revision.content_sha256,
            created_at);
        !inserted)
      return inserted;
  }
  return {};
}

std::expected<std::unordered_set<std::string>, std::string> read_current_generation_ids(db::Transaction& tx) {
  return collect_generation_ids(tx, "SELECT id FROM enterprise_sync_generations WHERE status='current'");
}

// Includes "retiring" because the switch leaves a replaced generation in that status; it has
// stopped being current well before it reaches "retired".
std::expected<std::unordered_set<std::string>, std::string> read_retired_generation_ids(db::Transaction& tx) {
  return collect_generation_ids(tx,
                                "SELECT id FROM enterprise_sync_generations WHERE status IN ('retiring','retired')");
}

// Fails the unfinished generations of all enterprises and returns how many there were. It cannot
// tell a sync still running from one left behind, so it must run before any sync of this start
// begins.
std::expected<std::uint64_t, std::string> recover_abandoned_generations(db::Transaction& tx, const std::string& error) {
  if (Done failed = tx.run(
          "UPDATE enterprise_sync_generations SET status='failed', error=?1 WHERE status IN "
          "('planning','staging','ready')",
          error);
      !failed)
    return std::unexpected(std::move(failed.error()));
  // The count belongs to the update just above; another statement in between could replace it.
  return static_cast<std::uint64_t>(tx.changes());
}

std::expected<std::unordered_set<std::string>, std::string> load_current_generation_ids(const db::DbHandle& db) {
  return db::db_read(db, kOpGenerationCurrentIds, "all", [](db::Transaction& tx) {
    return read_current_generation_ids(tx);
  });
}

std::expected<std::unordered_set<std::string>, std::string> load_retired_generation_ids(const db::DbHandle& db) {
  return db::db_read(db, kOpGenerationRetiredIds, "all", [](db::Transaction& tx) {
    return read_retired_generation_ids(tx);
  });
}

std::expected<std::uint64_t, std::string> fail_abandoned_generations(const db::DbHandle& db, const std::string& error) {
  // Nearly every start finds none; asking first keeps the writer, and its
  // first-job set-up, off the start's path.
  auto any = db::db_read(db, kOpGenerationRecoverAbandoned, "startup", [](db::Transaction& tx) {
    return tx.query_one(
        "SELECT EXISTS(SELECT 1 FROM enterprise_sync_generations WHERE status IN ('planning','staging','ready'))",
        [](const db::Statement& row) { return db::int64_column(row, 0); });
  });
  if (!any) return std::unexpected(std::move(any.error()));
  // Zero is a normal result here and means that there was nothing to recover.
  if (*any == 0) return 0;
  // The write tests the statuses again by itself, so the returned count comes from the update and
  // not from the earlier read. The error text is captured by value, so the closure does not depend
  // on the caller's string.
  return db::db_write(db, kOpGenerationRecoverAbandoned, "startup", [error](db::Transaction& tx) {
    return recover_abandoned_generations(tx, error);
  });
}

std::expected<EnterpriseGeneration, std::string> EnterpriseGenerationStore::begin(const std::string& enterprise_id,
                                                                                  const std::string& manifest_id,
                                                                                  const std::string& started_at) const {
  // Trimming serves only this test for blank ids. The ids are stored as given, so " a" and "a"
  // would be two different manifests.
  if (trim_unicode_whitespace(enterprise_id).empty() || trim_unicode_whitespace(manifest_id).empty()) {
    return std::unexpected(std::string(kGenerationIdsEmpty));
  }
  return db::db_write(db, kOpGenerationBegin, manifest_id,
                      [enterprise_id, manifest_id, started_at](db::Transaction& tx) {
                        return begin_generation(tx, enterprise_id, manifest_id, started_at);
                      });
}

// The legality test comes before the database is asked, so an illegal pair costs no write. Asking
// for "ready" to "current" ends here, which keeps callers from promoting a generation without its
// artifact rows.
std::expected<void, std::string> EnterpriseGenerationStore::transition(const std::string& generation_id,
                                                                       const std::string& from,
                                                                       const std::string& to) const {
  if (!is_legal_generation_transition(from, to)) {
    return std::unexpected(fmt::format(fmt::runtime(kInvalidGenerationTransition), from, to));
  }
  return db::db_write(db, kOpGenerationTransition, generation_id, [to, generation_id, from](db::Transaction& tx) {
    return transition_generation(tx, generation_id, from, to);
  });
}

std::expected<void, std::string> EnterpriseGenerationStore::fail(const std::string& generation_id,
                                                                 const std::string& error) const {
  return db::db_write(db, kOpGenerationFail, generation_id, [error, generation_id](db::Transaction& tx) {
    return fail_generation(tx, generation_id, error);
  });
}

// The whole list is copied into the closure, so the caller's vector may change or go away without
// affecting the write.
std::expected<void, std::string> EnterpriseGenerationStore::stage_revisions(
    const std::string& generation_id, const std::string& enterprise_id,
    const std::vector<StagedArtifactRevision>& revisions, const std::string& created_at) const {
  return db::db_write(db, kOpGenerationStageRevisions, generation_id,
                      [generation_id, enterprise_id, revisions, created_at](db::Transaction& tx) {
                        return stage_generation_revisions(tx, generation_id, enterprise_id, revisions, created_at);
                      });
}

std::expected<std::optional<std::string>, std::string> EnterpriseGenerationStore::switch_current(
    const std::string& enterprise_id, const std::string& generation_id,
    const std::vector<StagedArtifactRevision>& revisions, const std::vector<std::string>& retired_revision_paths,
    const std::string& switched_at, std::int64_t now_unix_seconds, ManagedResourceInput managed) const {
  // The fields are filled by position and must follow the order in GenerationSwitch. The first two
  // are both strings, so swapping them would still compile and the generation would then not be
  // found.
  GenerationSwitch input{enterprise_id, generation_id,    revisions,         retired_revision_paths,
                         switched_at,   now_unix_seconds, std::move(managed)};
  // The closure is mutable because it moves its input out when it runs; it therefore holds usable
  // data for one run only.
  return db::db_write(db, kOpGenerationSwitchCurrent, generation_id,
                      [input = std::move(input)](db::Transaction& tx) mutable {
                        return switch_current_generation(tx, std::move(input));
                      });
}

// This is a read operation of its own, so its answer reflects the moment of the call and reserves
// nothing for a later begin.
std::expected<void, std::string> EnterpriseGenerationStore::validate_version(const std::string& enterprise_id,
                                                                             std::uint64_t manifest_version,
                                                                             const std::string& manifest_key) const {
  return db::db_read(db, kOpGenerationValidateVersion, enterprise_id,
                     [enterprise_id, manifest_version, manifest_key](db::Transaction& tx) {
                       return validate_manifest_version(tx, enterprise_id, manifest_version, manifest_key);
                     });
}

std::expected<std::optional<std::string>, std::string> EnterpriseGenerationStore::current_manifest(
    const std::string& enterprise_id) const {
  return db::db_read(db, kOpGenerationCurrentManifest, enterprise_id,
                     [enterprise_id](db::Transaction& tx) { return read_current_manifest(tx, enterprise_id); });
}

}  // namespace morvane::enterprise
