#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "journal/session_key.hpp"
#include "records/journal_progress.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::journal {

inline constexpr std::string_view progress_feedback_first =
    "The last two tool iterations repeated existing evidence. Use the accumulated results and address an unresolved "
    "item; do not repeat the same exploration.";
inline constexpr std::string_view progress_feedback_second =
    "Four tool iterations produced no new evidence. Finish with the supported answer, state unresolved items "
    "honestly, or take a materially different step. Another repeated cycle will stop this run.";
inline constexpr std::string_view progress_exceeded_error =
    "budget.exceeded: repeated tool cycles produced no new evidence after corrective feedback; completed results are "
    "preserved";

using ToolEffects = std::map<std::string, std::string>;

// "agent.turn.end": marks the run's turn as ended, once per run.
std::expected<void, std::string> journal_turn_end(const JournalRun& run);
// The same mark in the caller's write transaction (the one that stores the
// run's result), one commit for both.
std::expected<void, std::string> journal_turn_end_in(db::Transaction& tx, const JournalRun& run);

// "agent.feedback": closes the calls the failed stage left unstarted and
// tells the model what failed.
std::expected<void, std::string> journal_feedback(const JournalRun& run, std::string stage, std::string error);

// "agent.progress": judges the tool cycle since the last judgement; fails
// with the budget text once repeated cycles brought nothing new.
std::expected<void, std::string> journal_progress(const JournalRun& run);

// The judgement itself; true when the run must stop.
std::expected<bool, std::string> journal_progress_budget(db::Transaction& tx, std::string_view session,
                                                         const ToolEffects& effects);

}  // namespace morvane::journal
