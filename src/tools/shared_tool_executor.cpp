/*
 * Routes a call by its descriptor's kind to the MCP or the A2A runtime and shapes the answer into
 * one result type. MCP arguments are passed on unchanged, while A2A arguments either resume an
 * approved continuation or start a new task. Both routes wrap the answer with
 * tool_result_from_output and add a short summary; failures come back as error text.
 */
#include "tools/shared_tool_executor.hpp"

#include <fmt/format.h>

#include "tools/tool_result.hpp"
#include "utils/text.hpp"

namespace morvane::tools {

namespace {

constexpr std::size_t summary_limit = 220;

// dump() throws on invalid UTF-8. Catching it here costs only the summary text, and the call still
// succeeds with its output intact.
std::string compact_json(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    // Invalid UTF-8 in a server's strings.
    return "<unserializable>";
  }
}

// A member of the wrong type counts as absent. Arguments that are not an object give nullopt too,
// since find then returns end().
std::optional<std::string> string_member(const nlohmann::json& arguments, const char* key) {
  const auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

ToolCallResult run_mcp(const McpRuntimeHandle& mcp, const SharedToolCall& call, const async::CancellationToken& cancel) {
  // Checked before the dereference below: the handle may be null, and the descriptor's mcp part is
  // optional.
  if (!mcp || !call.descriptor.mcp) return std::unexpected(fmt::format("MCP tool '{}' has no runtime", call.descriptor.id));
  const auto& target = *call.descriptor.mcp;
  auto answer = mcp->call_tool(target.server, target.tool_name, call.arguments, cancel);
  if (!answer) return std::unexpected(std::move(answer.error()));
  ToolCallOutput out;
  out.output = tool_result_from_output(std::move(*answer), false);
  // The summary is cut from the wrapped result, not from the raw answer, so it must be built after
  // out.output is set.
  out.summary = fmt::format("{}: {}", call.descriptor.description, compact_text(compact_json(out.output), summary_limit));
  return out;
}

ToolCallResult run_a2a(const A2aRuntimeHandle& a2a, const SharedToolCall& call, const async::CancellationToken& cancel) {
  const auto& d = call.descriptor;
  if (!a2a || !d.a2a) return std::unexpected(fmt::format("A2A agent '{}' has no runtime", d.id));
  // Three outcomes: an error ends the call, an empty optional means an ordinary task, and a value
  // means a continuation to resume. The continuation is handled before the task check because it
  // needs no 'task' argument.
  auto continuation = records::a2a_run_control_continuation_of(call.arguments);
  if (!continuation) return std::unexpected(std::move(continuation.error()));
  if (*continuation) {
    const auto& approved = **continuation;
    if (!approved.action) {
      return std::unexpected(std::string("A trusted A2A run-control continuation is missing its approved action"));
    }
    auto outcome = a2a->resume_run_control(d.a2a->agent, approved.request, *approved.action, cancel);
    if (!outcome) {
      // The prefix marks this as a failed continuation for the engine; an ordinary agent failure
      // further down is returned without it.
      return std::unexpected(
          fmt::format("{} {}: {}", approved_continuation_failed_prefix, d.description, outcome.error()));
    }
    return a2a_outcome_to_tool_output(d.description, std::move(*outcome));
  }
  const auto task_text = string_member(call.arguments, "task");
  const std::string task = task_text ? std::string(trim_unicode_whitespace(*task_text)) : std::string();
  // A task that is missing, not a string or only whitespace ends up empty and is rejected before
  // the agent is contacted.
  if (task.empty()) return std::unexpected(std::string("A2A tool calls require a non-empty 'task' argument"));
  std::optional<nlohmann::json> metadata;
  // Metadata that is not an object is dropped silently and does not fail the call.
  if (const auto it = call.arguments.find("metadata"); it != call.arguments.end() && it->is_object()) metadata = *it;
  auto outcome = a2a->call_agent(d.a2a->agent, task, string_member(call.arguments, "context"),
                                 string_member(call.arguments, "successCriteria"), metadata, cancel);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return a2a_outcome_to_tool_output(d.description, std::move(*outcome));
}

}  // namespace

ToolCallOutput a2a_outcome_to_tool_output(std::string_view description, A2aTaskOutcome outcome) {
  ToolCallOutput out;
  if (auto* done = std::get_if<A2aTaskCompleted>(&outcome)) {
    out.summary = fmt::format("{}: {}", description, compact_text(done->text, summary_limit));
    out.output = tool_result_from_output(std::move(done->output), false);
    return out;
  }
  // std::get throws if the outcome holds anything but these two types, so a new alternative in the
  // variant needs its own branch above.
  auto& waiting = std::get<A2aTaskInputRequired>(outcome);
  out.summary = fmt::format("{} needs input: {}", description, waiting.text);
  out.output = tool_result_from_output(std::move(waiting.output), false);
  // A wait that carries a run-control request is reported through run_control; only a plain
  // request for input sets the follow-up flag.
  out.requires_follow_up = !waiting.run_control.has_value();
  out.run_control = std::move(waiting.run_control);
  return out;
}

ToolCallResult execute_shared_tool_call(const McpRuntimeHandle& mcp, const A2aRuntimeHandle& a2a, SharedToolCall call,
                                        const async::CancellationToken& cancel) {
  // There is no default case, which lets the compiler warn when a ToolKind is added; the return
  // after the switch covers values outside the enum.
  switch (call.descriptor.kind) {
    case ToolKind::Internal:
      return std::unexpected(
          fmt::format("Internal tool '{}' is not wired into the shared executor yet", call.descriptor.name));
    case ToolKind::System:
      return std::unexpected(
          fmt::format("System tool '{}' is not wired into the shared executor yet", call.descriptor.name));
    case ToolKind::Mcp:
      return run_mcp(mcp, call, cancel);
    case ToolKind::A2a:
      return run_a2a(a2a, call, cancel);
  }
  return std::unexpected(std::string("Unknown tool kind"));
}

}  // namespace morvane::tools
