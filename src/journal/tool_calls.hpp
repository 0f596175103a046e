#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/db_error.hpp"
#include "db/riding_write.hpp"
#include "journal/session_key.hpp"
#include "records/queued_tool_call.hpp"

namespace morvane::journal {

inline constexpr std::string_view planned_without_identity_error =
    "context.recoverable: planned execution lacks identity";
inline constexpr std::string_view execution_identity_taken_error =
    "context.recoverable: execution identity already belongs to different arguments";
inline constexpr std::string_view tool_already_started_error =
    "context.recoverable: tool already started; uncertain effects cannot be repeated";
inline constexpr std::string_view result_without_call_error = "context.recoverable: result has no exact call identity";
inline constexpr std::string_view trace_not_persisted_error = "context.recoverable: trace result has not been persisted";

// A run without a database handle journals nothing and these succeed; for a
// session that does not exist yet they write nothing.

// "agent.calls.plan": what each call of an action will really execute,
// before approval and execution; all or nothing.
std::expected<void, std::string> journal_plan_calls(const JournalRun& run, std::span<const records::QueuedToolCall> calls);

// "agent.tool.start": the durable started mark, committed before the tool
// runs; a call started or resolved before is refused. A call without an id
// has no at-most-once guard and is refused too. A `plan` not yet written is
// written first in the same transaction, so one flush carries both; a
// refused plan starts nothing. A tool without outside effects may be started
// `Deferred`: losing its mark to a power cut only lets it run again.
// `rider`, the caller's own write (the step that shows the call), goes in
// the same commit after the mark.
std::expected<void, std::string> journal_tool_start(const JournalRun& run, const std::optional<std::string>& call_id,
                                                    std::string name, std::optional<std::string> description,
                                                    std::span<const records::QueuedToolCall> plan = {},
                                                    db::Durability durability = db::Durability::Synced,
                                                    db::RidingWrite rider = {});

// "agent.tool.result": the call's raw outcome, named by its string "callId";
// `Deferred` as for the start. Gives the trace reference that
// `journal_trace_reference` would read next, read in the same job. `rider`
// goes in the same commit once the outcome is stored (a reference is given).
std::expected<std::optional<std::string>, std::string> journal_tool_result(
    const JournalRun& run, const nlohmann::json& outcome, db::Durability durability = db::Durability::Synced,
    db::RidingWrite rider = {});

// The trace reference of a stored outcome.
std::string journal_trace_reference_text(std::string_view session, std::string_view call_id);

// "agent.trace.reference": {"agentResult":{"callId":..,"sessionId":..}} once
// the call's outcome is stored.
std::expected<std::optional<std::string>, std::string> journal_trace_reference(const JournalRun& run,
                                                                               const std::optional<std::string>& call_id);

}  // namespace morvane::journal
