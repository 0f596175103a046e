#pragma once

// The journal record and the summary line of each executed call, and the
// feedback note of a whole action.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal/session_key.hpp"
#include "orchestrator/engine/tool_call_events.hpp"
#include "tools/shared_tool_executor.hpp"

namespace morvane::orchestrator {

inline constexpr std::string_view result_persistence_failed_prefix = "context.recoverable: result persistence failed";

// The dispatcher's object (or its error text) completed with "callId",
// "toolId" and "ok".
nlohmann::json builtin_result_record(const records::QueuedToolCall& call,
                                     const std::expected<nlohmann::json, std::string>& dispatched);
// A failed call: "ok" is false, or "output" reports "isError" true.
bool tool_record_failed(const nlohmann::json& record);
std::string builtin_summary_line(const nlohmann::json& record);

// Writes a call's record to the journal; one without a string "callId" is not
// written. Gives the record's trace reference, none for a record not written.
std::expected<std::optional<std::string>, std::string> write_tool_result(
    const journal::JournalRun& run, const nlohmann::json& record, db::Durability durability = db::Durability::Synced,
    db::RidingWrite rider = {});
// The model's call a result answers: its own, or for a remote agent's
// continuation the call that asked.
std::optional<std::string> answered_call_id(const records::QueuedToolCall& call);
// Builds and writes the record of an MCP or A2A call; a remote agent's
// continuation replaces the result of the call it answers.
std::expected<void, std::string> persist_tool_result(const journal::JournalRun& run, const ResolvedToolCall& call,
                                                     const tools::ToolCallResult& outcome);
std::string shared_summary_line(const ResolvedToolCall& call, const tools::ToolCallResult& outcome);
// The failure text a finish event carries, none for a call that succeeded.
std::optional<std::string> shared_failure_text(const tools::ToolCallResult& outcome);

std::string executed_calls_summary(const std::vector<std::string>& lines);

}  // namespace morvane::orchestrator
