#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "journal/session_key.hpp"

namespace morvane::journal {

// "agent.tool.result.replace": a later outcome of a call that already has one
// (a remote agent's answer once the user decided what the call waited for).
// The outcome, named by its string "callId", is appended under "raw:{call}"
// followed by ":answer:{replacement}", the call's result moves to it and the
// call is shown to the model again: as its result when the model was sent
// none yet, else as a text message after it. Nothing stored is changed;
// writing the same replacement again is one event. A run without a database,
// or a session that does not exist yet, writes nothing.
std::expected<void, std::string> journal_replace_tool_result(const JournalRun& run, std::string_view replacement,
                                                             const nlohmann::json& outcome);

}  // namespace morvane::journal
