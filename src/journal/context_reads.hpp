#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "db/db_handle.hpp"
#include "journal/admission.hpp"
#include "journal/session_events.hpp"
#include "journal/session_key.hpp"
#include "records/active_task.hpp"

namespace morvane::db {
class DatabaseKernel;
class Transaction;
}  // namespace morvane::db

namespace morvane::journal {

inline constexpr std::string_view task_checksum_error = "context.recoverable: task source checksum mismatch";

struct PreparedEvents {
  // Shared with the session's kept events; `events` points into it.
  std::shared_ptr<const std::vector<ReplayedEvent>> kept;
  std::span<const ReplayedEvent> events;
  std::int64_t last_seq = 0;
  // The media items of `events` together.
  std::uint64_t media_count = 0;

  // Leaves out the events before `seq`, as a new epoch retains them.
  void retain_from(std::int64_t seq) {
    const auto first = std::ranges::lower_bound(events, seq, {}, &ReplayedEvent::seq);
    const std::size_t dropped = static_cast<std::size_t>(first - events.begin());
    for (const ReplayedEvent& event : events.first(dropped)) media_count -= event.media_count;
    events = events.subspan(dropped);
  }
};

// What a delegated worker may see of its parent (inclusive range).
using WorkerHistoryScope = WorkerSeed;

// "agent.source": which of these source ids the session already holds, in
// one read.
std::expected<std::unordered_set<std::string>, std::string> journal_known_sources(
    const db::DbHandle& handle, std::string session, std::vector<std::string> source_ids);
// "agent.task": the newest working task since the last turn end.
std::expected<std::optional<records::ActiveTask>, std::string> journal_task(const db::DbHandle& handle,
                                                                            std::string session);
// The same inside the caller's read transaction; with `kept`, the answer of
// an earlier read of that database is carried on from the rows it covered.
std::expected<std::optional<records::ActiveTask>, std::string> journal_latest_task(
    db::Transaction& tx, std::string_view session, const std::weak_ptr<db::DatabaseKernel>& kept = {});
std::expected<std::unordered_set<std::string>, std::string> journal_known_sources(
    db::Transaction& tx, std::string_view session, const std::vector<std::string>& source_ids);
// "agent.prepared.events", or "agent.configuration.events" after a new epoch.
std::expected<PreparedEvents, std::string> journal_prepared_events(const db::DbHandle& handle, std::string session,
                                                                   std::int64_t from_seq,
                                                                   bool after_configuration = false);
// "agent.prefix": none for a run without a journal or a session without epoch.
std::expected<std::optional<model::ModelTurnRequest>, std::string> journal_prefix(const JournalRun& run);
// "agent.instructions".
std::expected<std::optional<JournalSession>, std::string> journal_instructions(const db::DbHandle& handle,
                                                                               std::string session);
// "agent.worker.scope": the last `turns` user turns of the parent and what
// followed them, or everything with `all`.
std::expected<std::optional<WorkerHistoryScope>, std::string> journal_worker_scope(const db::DbHandle& handle,
                                                                                   std::string session,
                                                                                   std::int64_t turns, bool all);

}  // namespace morvane::journal
