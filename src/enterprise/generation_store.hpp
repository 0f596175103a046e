#pragma once

// The storage operations of the sync generations. Each entry point copies
// its inputs into one closure that the database kernel runs as one
// transaction; the closures are public so that a caller may run them on a
// transaction of its own.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "db/db_handle.hpp"
#include "enterprise/generation_records.hpp"
#include "enterprise/managed_rows.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::enterprise {

struct EnterpriseGenerationStore {
  db::DbHandle db;

  // Reuses the manifest's generation (restarting a failed or retired one),
  // or creates it in "planning"; refuses while another manifest is active.
  std::expected<EnterpriseGeneration, std::string> begin(const std::string& enterprise_id,
                                                         const std::string& manifest_id,
                                                         const std::string& started_at) const;
  // A compare-and-set of the status along the legal moves only.
  std::expected<void, std::string> transition(const std::string& generation_id, const std::string& from,
                                              const std::string& to) const;
  std::expected<void, std::string> fail(const std::string& generation_id, const std::string& error) const;
  std::expected<void, std::string> stage_revisions(const std::string& generation_id, const std::string& enterprise_id,
                                                   const std::vector<StagedArtifactRevision>& revisions,
                                                   const std::string& created_at) const;
  // Makes a ready generation current with its artifact rows, managed rows
  // and retirement jobs; the previous current generation's id.
  std::expected<std::optional<std::string>, std::string> switch_current(
      const std::string& enterprise_id, const std::string& generation_id,
      const std::vector<StagedArtifactRevision>& revisions, const std::vector<std::string>& retired_revision_paths,
      const std::string& switched_at, std::int64_t now_unix_seconds, ManagedResourceInput managed) const;
  std::expected<void, std::string> validate_version(const std::string& enterprise_id, std::uint64_t manifest_version,
                                                    const std::string& manifest_key) const;
  std::expected<std::optional<std::string>, std::string> current_manifest(const std::string& enterprise_id) const;
};

// Whether `from` -> `to` is one of the moves a transition may make.
bool is_legal_generation_transition(std::string_view from, std::string_view to);

// The version a stored manifest key carries: the decimal after its first
// "-m" up to the next "-"; none when there is no such number.
std::optional<std::uint64_t> manifest_key_version(std::string_view manifest_id);

// The closures.
std::expected<EnterpriseGeneration, std::string> begin_generation(db::Transaction& tx, const std::string& enterprise_id,
                                                                  const std::string& manifest_id,
                                                                  const std::string& started_at);
std::expected<void, std::string> transition_generation(db::Transaction& tx, const std::string& generation_id,
                                                       const std::string& from, const std::string& to);
std::expected<void, std::string> fail_generation(db::Transaction& tx, const std::string& generation_id,
                                                 const std::string& error);
std::expected<void, std::string> stage_generation_revisions(db::Transaction& tx, const std::string& generation_id,
                                                            const std::string& enterprise_id,
                                                            const std::vector<StagedArtifactRevision>& revisions,
                                                            const std::string& created_at);
struct GenerationSwitch {
  std::string enterprise_id;
  std::string generation_id;
  std::vector<StagedArtifactRevision> revisions;
  std::vector<std::string> retired_revision_paths;
  std::string switched_at;
  std::int64_t now_unix_seconds = 0;
  ManagedResourceInput managed;
};
std::expected<std::optional<std::string>, std::string> switch_current_generation(db::Transaction& tx,
                                                                                 GenerationSwitch input);
std::expected<void, std::string> validate_manifest_version(db::Transaction& tx, const std::string& enterprise_id,
                                                           std::uint64_t manifest_version,
                                                           const std::string& manifest_key);
std::expected<std::optional<std::string>, std::string> read_current_manifest(db::Transaction& tx,
                                                                             const std::string& enterprise_id);
std::expected<std::unordered_set<std::string>, std::string> read_current_generation_ids(db::Transaction& tx);
// The generations that were current once and were replaced or disconnected.
std::expected<std::unordered_set<std::string>, std::string> read_retired_generation_ids(db::Transaction& tx);
std::expected<std::uint64_t, std::string> recover_abandoned_generations(db::Transaction& tx, const std::string& error);

// "enterprise.generation.current_ids", "enterprise.generation.retired_ids"
// (correlation id "all") and "enterprise.generation.recover_abandoned"
// (correlation id "startup").
std::expected<std::unordered_set<std::string>, std::string> load_current_generation_ids(const db::DbHandle& db);
std::expected<std::unordered_set<std::string>, std::string> load_retired_generation_ids(const db::DbHandle& db);
std::expected<std::uint64_t, std::string> fail_abandoned_generations(const db::DbHandle& db, const std::string& error);

}  // namespace morvane::enterprise
