#pragma once

// What a model turn reads of its session before its admission. The turn
// writes nothing between these reads, so one read transaction answers them
// all and the session is loaded and checked once instead of at each read.

#include <expected>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/db_handle.hpp"
#include "journal/result_presentation.hpp"
#include "journal/session_events.hpp"
#include "records/active_task.hpp"

namespace morvane::journal {

// A message the turn may admit; a session that exists is asked only about
// the user's own.
struct TurnSource {
  std::string id;
  bool user = false;
};

struct TurnReadRequest {
  std::string session;
  std::vector<TurnSource> sources;
  // Whose fingerprint the pending results carry.
  std::optional<std::string> conversation;
};

// Each piece as its own read gives it. Nothing after a refused piece is
// read: the later pieces carry the same text, as the turn stops at the first.
struct TurnReads {
  // "agent.instructions", "agent.prefix".
  std::expected<std::optional<JournalSession>, std::string> session;
  // "agent.source": of the asked ids, those the session holds.
  std::expected<std::unordered_set<std::string>, std::string> known_sources;
  // "agent.task".
  std::expected<std::optional<records::ActiveTask>, std::string> task;
  // "agent.before_admission".
  std::expected<bool, std::string> before_admission;
  // "agent.results.pending": read once the session exists, empty before.
  std::expected<PendingResults, std::string> pending;
};

// One read under "agent.instructions" answering the op keys listed above.
std::expected<TurnReads, std::string> journal_turn_reads(const db::DbHandle& handle, TurnReadRequest request);

}  // namespace morvane::journal
