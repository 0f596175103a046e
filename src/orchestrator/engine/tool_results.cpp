/*
 * Turns the outcome of an executed tool call into a journal record and a line of summary text. A
 * built-in outcome becomes a record first, and its success flag and summary are read back from
 * that record. A shared outcome gives its failure text, summary line and record directly, without
 * passing through the built-in form. Both paths use the same test for an output that reports an
 * error, so a call that was delivered can still count as failed.
 */
#include "orchestrator/engine/tool_results.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "journal/codecs.hpp"
#include "journal/result_replacement.hpp"
#include "journal/tool_calls.hpp"
#include "orchestrator/turn/json_values.hpp"
#include "utils/text.hpp"

namespace morvane::orchestrator {

namespace {

constexpr std::size_t kFailedSummaryLimit = 160;

nlohmann::json error_output(const std::string& error) { return {{"isError", true}, {"error", error}}; }

// Counts a boolean true alone: a missing flag, the string "true" or an output that is not an
// object reads as no error.
bool output_reports_error(const nlohmann::json& output) {
  if (!output.is_object()) return false;
  auto found = output.find("isError");
  return found != output.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

nlohmann::json builtin_result_record(const records::QueuedToolCall& call,
                                     const std::expected<nlohmann::json, std::string>& dispatched) {
  nlohmann::json record;
  if (dispatched) {
    // A value that is not an object is wrapped so that the fields below can be set by key: a
    // dispatched "done" becomes {"output": "done"}.
    record = dispatched->is_object() ? *dispatched : nlohmann::json{{"output", *dispatched}};
  } else {
    record = {{"ok", false}, {"summary", dispatched.error()}, {"output", error_output(dispatched.error())}};
  }
  record["callId"] = turn::json_or_null(call.call_id);
  record["toolId"] = call.tool_id;
  // Set last, from the finished record. An object with no "ok" gets true, unless its output
  // reports an error; an explicit false stays false.
  record["ok"] = !tool_record_failed(record);
  return record;
}

bool tool_record_failed(const nlohmann::json& record) {
  auto ok = record.find("ok");
  if (ok != record.end() && ok->is_boolean() && !ok->get<bool>()) return true;
  auto output = record.find("output");
  return output != record.end() && output_reports_error(*output);
}

std::string builtin_summary_line(const nlohmann::json& record) {
  auto summary = record.find("summary");
  if (summary != record.end() && summary->is_string()) return summary->get<std::string>();
  return std::string(tool_completed_summary);
}

// A call fails in two ways: there is no outcome, and the error is the text, or the outcome's
// output reports an error, and its summary is the text.
std::optional<std::string> shared_failure_text(const tools::ToolCallResult& outcome) {
  if (!outcome) return outcome.error();
  if (output_reports_error(outcome->output)) return outcome->summary;
  return std::nullopt;
}

std::string shared_summary_line(const ResolvedToolCall& call, const tools::ToolCallResult& outcome) {
  auto failure = shared_failure_text(outcome);
  if (!failure) return outcome->summary;
  // The limit applies to this line alone; the failure text itself and the journal record keep
  // their full length.
  return fmt::format("{} failed: {}", tool_call_step_title(call.descriptor), compact_text(*failure, kFailedSummaryLimit));
}

std::expected<std::optional<std::string>, std::string> write_tool_result(const journal::JournalRun& run,
                                                                         const nlohmann::json& record,
                                                                         db::Durability durability,
                                                                         db::RidingWrite rider) {
  // A call without an id (a queued continuation) leaves no result to link.
  auto id = record.find("callId");
  if (id == record.end() || !id->is_string()) return std::optional<std::string>();
  return journal::journal_tool_result(run, record, durability, std::move(rider));
}

std::optional<std::string> answered_call_id(const records::QueuedToolCall& call) {
  return call.call_id ? call.call_id : call.answers_call_id;
}

std::expected<void, std::string> persist_tool_result(const journal::JournalRun& run, const ResolvedToolCall& call,
                                                     const tools::ToolCallResult& outcome) {
  nlohmann::json record;
  const auto& call_id = call.call.call_id;
  if (!outcome) {
    // An error with this prefix goes back to the caller and no record is written. Any other error
    // becomes a failed record, and the function then succeeds if the write does.
    if (outcome.error().starts_with(result_persistence_failed_prefix)) return std::unexpected(outcome.error());
    record = {{"callId", turn::json_or_null(call_id)},
              {"toolId", call.call.tool_id},
              {"ok", false},
              {"summary", outcome.error()},
              {"output", error_output(outcome.error())}};
  } else {
    record = {{"callId", turn::json_or_null(call_id)},
              {"toolId", call.call.tool_id},
              {"ok", !output_reports_error(outcome->output)},
              {"summary", outcome->summary},
              {"output", outcome->output},
              {"requiresFollowUp", outcome->requires_follow_up}};
  }
  // A continuation's outcome is the remote agent's answer to the model's call
  // that asked: it takes the place of that call's waiting result.
  if (!call_id && call.call.answers_call_id) {
    record["callId"] = *call.call.answers_call_id;
    // The replacement is identified by a hash of the continuation's arguments, so equal argument
    // text gives the same identifier and different arguments give another.
    const std::string replacement = journal::journal_event_hash(journal::journal_json_text(call.call.arguments));
    return journal::journal_replace_tool_result(run, replacement, record);
  }
  // The trace reference is dropped here, and a call with no id at all counts as success with
  // nothing written.
  if (auto written = write_tool_result(run, record); !written) return std::unexpected(std::move(written.error()));
  return {};
}

// One line stands as it is, without a count; the lines "a" and "b" give "Executed 2 tool calls: a
// | b".
std::string executed_calls_summary(const std::vector<std::string>& lines) {
  if (lines.empty()) return "Executed 0 tool calls.";
  if (lines.size() == 1) return lines.front();
  return fmt::format("Executed {} tool calls: {}", lines.size(), fmt::join(lines, " | "));
}

}  // namespace morvane::orchestrator
