#pragma once

// The start of a process run: the published version it will execute, its
// new row, and the start inputs an earlier run recorded for a restart.

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "db/db_handle.hpp"
#include "process/process_run_records.hpp"
#include "records/process/process_board.hpp"
#include "records/process/process_listing.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::process {

inline constexpr const char* kOpResolveProcessVersion = "process.version.resolve";
inline constexpr const char* kOpCreateProcessRun = "process.run.create";
inline constexpr const char* kOpLoadRestartInput = "process.run.load_restart_input";

inline constexpr const char* kNoPublishedVersion = "Process '{}' has no published version";
inline constexpr const char* kStartingProcess = "Starting process";
inline constexpr const char* kNoContentReceipt = "Managed process does not have a content-verification receipt.";
inline constexpr const char* kSnapshotChanged = "Managed process snapshot changed after installation.";
// The start terminal's id, also the outputs key of a run's start inputs.
inline constexpr const char* kStartInputsKey = "terminal-start";

// Without a version: the current published one of a process that is not
// archived. A process installed by "enterprise" must match its receipt.
std::expected<records::ProcessVersionRecord, std::string> resolve_process_version_job(
    db::Transaction& tx, const std::string& process_id, const std::optional<std::string>& version);
std::expected<records::ProcessVersionRecord, std::string> resolve_process_version(
    const db::DbHandle& db, const std::string& process_id, const std::optional<std::string>& version);

inline constexpr const char* kConversationMissing = "Conversation '{}' was not found.";

struct NewProcessRun {
  std::string id;
  std::string workspace_thread_id;
  std::string process_id;
  std::string version;
  std::optional<std::string> next_node_id;
  std::string checkpoint_json;
  std::string created_at;
  std::optional<std::string> trigger_event_id;
  std::optional<ParentRunLink> parent;
};

// A "running" row; SQLite's text when the schema refuses it (a second run of
// one trigger event, a missing version). A run with a parent is refused, in
// the same write, when the parent's tree is as deep or holds as many runs
// as allowed.
std::expected<void, std::string> create_process_run(const db::DbHandle& db, const NewProcessRun& run);

// The runs from this one up to its tree's root, both counted.
std::expected<std::size_t, std::string> nesting_depth(db::Transaction& tx, std::string_view run_id);
// The runs started under the root of this run's tree over its life.
std::expected<std::size_t, std::string> runs_under_root(db::Transaction& tx, std::string_view run_id);
// The run this one was started from; none for a root or an unknown run.
std::expected<std::optional<std::string>, std::string> load_parent_run_id(const db::DbHandle& db,
                                                                          const std::string& run_id);

// Where a new run starts: the target of the first edge leaving the start
// terminal, none when there is no such edge.
std::optional<std::string> first_node_after_start(const records::ProcessBoardSnapshot& board);

// The start inputs recorded in the run's checkpoint; none for an unknown run.
std::expected<std::optional<nlohmann::json>, std::string> load_restart_input(const db::DbHandle& db,
                                                                            const std::string& run_id);

}  // namespace morvane::process
