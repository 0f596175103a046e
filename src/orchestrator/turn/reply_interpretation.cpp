/*
 * Turns a model reply into the run's next action and journals what came of it. A reply without
 * calls is read as text according to the run's mode, a final_response call becomes the output of a
 * structured node, and other calls are resolved to tools, checked for access and queued. A
 * rejected reply has its calls closed and the error fed back, so the model can answer again. The
 * helpers at file level also serve the step before, which builds the request, so that both sides
 * agree on the tools.
 */
#include "orchestrator/turn/reply_interpretation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "journal/call_cancellation.hpp"
#include "journal/context_reads.hpp"
#include "journal/tool_calls.hpp"
#include "journal/turn_end.hpp"
#include "orchestrator/turn/tool_call_access.hpp"
#include "tools/action_normalization.hpp"
#include "tools/model_tool_call.hpp"
#include "tools/model_tool_definition.hpp"
#include "tools/system_tools.hpp"
#include "model/service/input_tokens_estimate.hpp"
#include "settings/endpoint/model_endpoint_options.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace morvane::orchestrator::turn {
namespace {

void log_phase(const OrchestratorRun& run, std::string_view phase) {
  log_line("orchestrator",
           fmt::format("run_id={} process_run_id={} phase={}", run.run_id, run.process_run_id.value_or(""), phase));
}

// Only such a node is offered final_response, so the same test decides whether a call to it is
// allowed.
bool structured_node(const OrchestratorRun& run) {
  return run.mode == RunMode::ProcessNode && run.output_schema.has_value();
}

// The tools sent, worked out when a reply first names one.
using SentToolsSource = std::function<std::expected<SentTools, std::string>()>;

// The tools a call may name: the preloaded ones and the deferred tools the
// journal's pinned request offered unchanged.
std::expected<std::vector<tools::ToolDescriptor>, std::string> callable_tools(
    SentTools sent, const std::vector<tools::ToolDescriptor>& offered) {
  std::vector<tools::ToolDescriptor> callable = std::move(sent.preloaded);
  // Without a deferred list only the preloaded tools may be called.
  if (!sent.deferred) return callable;
  const auto& deferred = *sent.deferred;
  for (const auto& tool : offered) {
    auto definition = tools::model_tool_definition(tool);
    if (!definition) return std::unexpected(std::move(definition.error()));
    // Compares the whole definition and not just the name, so a tool that changed after it was
    // sent can't be called under its old terms.
    if (std::ranges::find(deferred, *definition) == deferred.end()) continue;
    // Mirrors the test made when the tools were offered: a name that two tools share is never
    // callable as deferred.
    if (!sole_api_name(offered, tools::native_api_name(tool))) continue;
    callable.push_back(tool);
  }
  return callable;
}

// All or nothing: the first call that fails to parse, resolve or pass the access check rejects the
// whole reply, and none of its calls is queued.
std::expected<records::ModelAction, std::string> tool_calls_action(const model::ModelTurnResponse& reply,
                                                                   const OrchestratorRun& run,
                                                                   const std::vector<tools::ToolDescriptor>& offered,
                                                                   const SentToolsSource& sent_tools) {
  // Asked once, ahead of the loop, because one of the sources moves its value out.
  auto sent = sent_tools();
  if (!sent) return std::unexpected(std::move(sent.error()));
  auto callable = callable_tools(std::move(*sent), offered);
  if (!callable) return std::unexpected(std::move(callable.error()));
  records::ToolCallsAction action;
  for (const auto& call : reply.tool_calls) {
    if (call.arguments_not_json) return std::unexpected(fmt::format(fmt::runtime(arguments_not_json_error), call.name));
    // The tools' own resolution, so that a model can never write the
    // run-control continuation key an answered approval carries.
    auto resolved = tools::resolve_model_tool_call(*callable, offered, call.name, call.arguments);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    const tools::ToolDescriptor& target = resolved->tool;
    records::QueuedToolCall queued;
    // Queues the resolved tool's own id, not the name the model wrote.
    queued.tool_id = target.id;
    queued.call_id = call.call_id;
    queued.thought_signature = call.thought_signature;
    queued.arguments = std::move(resolved->arguments);
    // Calls already approved skip the access check. An unavailable path is let through here and
    // the call is still queued; other access errors reject the reply.
    if (!run.session_state.pending_tool_calls_approved) {
      if (auto access = resolve_tool_call_access(run, target, queued);
          !access && !tools::unavailable_path_error(access.error()))
        return std::unexpected(std::move(access.error()));
    }
    action.calls.push_back(std::move(queued));
  }
  return records::ModelAction(std::move(action));
}

// Reads the reply without writing to the journal; interpret_reply records the outcome. Text counts
// only when there are no calls.
std::expected<records::ModelAction, std::string> read_reply(const model::ModelTurnResponse& reply,
                                                            const OrchestratorRun& run,
                                                            const std::vector<tools::ToolDescriptor>& offered,
                                                            const SentToolsSource& sent_tools) {
  const auto& calls = reply.tool_calls;
  if (calls.empty()) {
    if (!reply.text) return std::unexpected(std::string("Model response had no output text."));
    if (run.mode == RunMode::Plan) {
      auto plan = require_action_field(*reply.text, "plan_markdown");
      if (!plan) return std::unexpected(std::move(plan.error()));
      return records::ModelAction(records::PlanCompletionAction{std::move(*plan)});
    }
    // A structured node should answer through final_response, but plain text is still accepted and
    // parsed as an action.
    if (structured_node(run)) {
      log_phase(run, "final_response_raw_json_fallback");
      return records::process_node_model_action(*reply.text);
    }
    auto text = require_action_field(*reply.text, "assistant_text");
    if (!text) return std::unexpected(std::move(text.error()));
    return records::ModelAction(records::DirectRespondAction{std::move(*text)});
  }
  const auto finals =
      std::ranges::count_if(calls, [](const auto& call) { return call.name == tools::final_response_tool_id; });
  // The sent tools are worked out on this path alone, so text replies and final_response cost no
  // lookup.
  if (finals == 0) return tool_calls_action(reply, run, offered, sent_tools);
  if (!structured_node(run))
    return std::unexpected(std::string("final_response is only available during structured process node runs."));
  // One final_response beside one other call gives 1 against 2 and is rejected here. Two
  // final_response calls give 2 against 2 and fall to the next check.
  if (static_cast<std::size_t>(finals) != calls.size()) {
    log_phase(run, "final_response_mixed_tool_calls_rejected");
    return std::unexpected(
        std::string("final_response must be called by itself after all other required tool calls are complete."));
  }
  if (calls.size() > 1) return std::unexpected(std::string("final_response may be called at most once in a model turn."));
  log_phase(run, "final_response_tool_received");
  // The call's arguments are the node's output.
  return records::ModelAction(records::FinalOutputAction{calls.front().arguments});
}

}  // namespace

// Runs before the reply is journaled. It returns the first problem found, in the order of call
// count, missing id and argument size, or nothing when the reply can be recorded.
std::optional<std::string> unrecordable_reply_error(const model::ModelTurnResponse& reply,
                                                    std::uint64_t max_argument_bytes) {
  if (reply.tool_calls.size() > tools::max_tool_calls_per_action)
    return fmt::format(fmt::runtime(tools::too_many_tool_calls_text), tools::max_tool_calls_per_action);
  for (const auto& call : reply.tool_calls) {
    // A tool result is matched to its call by id, so a call without one could never be answered.
    if (!call.call_id || call.call_id->empty()) return fmt::format(fmt::runtime(call_without_id_error), call.name);
    // Measures the compact JSON in bytes. The replace handler matters because dump would otherwise
    // throw on text that is not valid UTF-8.
    const std::size_t size = call.arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
    if (size > max_argument_bytes)
      return fmt::format(fmt::runtime(call_arguments_too_large_error), call.name, size, max_argument_bytes);
  }
  return std::nullopt;
}

// Lets one call's arguments fill a quarter of the usable context, turned into bytes. With 100,000
// usable tokens that is 25,000 times the bytes per token.
std::uint64_t max_call_argument_bytes(const model::ModelBudget& budget) {
  const std::uint64_t quarter = model::usable_context_tokens(budget) / 4;
  // The largest quarter that can be multiplied without wrapping; anything above it yields the
  // maximum, which is no limit in practice.
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max() / model::ESTIMATE_BYTES_PER_TOKEN;
  return quarter > most ? std::numeric_limits<std::uint64_t>::max() : quarter * model::ESTIMATE_BYTES_PER_TOKEN;
}

// The field name appears only in the error. The value is the whole text with the white space
// around it removed.
std::expected<std::string, std::string> require_action_field(std::string_view text, std::string_view field) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::unexpected(fmt::format("Action field '{}' must be non-empty.", field));
  return std::string(trimmed);
}

// False for a name no tool has as well as for a shared one.
bool sole_api_name(const std::vector<tools::ToolDescriptor>& offered, const std::string& name) {
  return std::ranges::count_if(offered, [&](const auto& tool) { return tools::native_api_name(tool) == name; }) == 1;
}

// The node's output schema becomes the tool's input schema, so the arguments the model writes are
// the output itself.
tools::ToolDescriptor final_response_descriptor(const nlohmann::json& output_schema) {
  tools::ToolDescriptor tool;
  tool.kind = tools::ToolKind::System;
  tool.id = std::string(tools::final_response_tool_id);
  // Replies are searched for this name, so it must stay equal to the constant.
  tool.name = std::string(tools::final_response_tool_id);
  tool.description = std::string(final_response_description);
  tool.effect = "state";
  tool.input_schema = output_schema;
  tool.concurrency_safe = false;
  tool.exclusive = true;
  return tool;
}

// Used both when the request is built and when sent tools are worked out again, so that both start
// from the same filters and ids.
tools::PreloadRun preload_run_of(const OrchestratorRun& run) {
  tools::PreloadRun preload;
  preload.run_id = run.run_id;
  preload.mode = run.mode;
  preload.requires_output_schema = run.output_schema.has_value();
  preload.filters = {run.run_config.mcp_filter, run.run_config.a2a_filter, run.run_config.skill_filter};
  preload.load_from_start_ids = run.run_config.load_from_start_ids;
  return preload;
}

namespace {

// Adds the journal writes to read_reply. A write that fails replaces the action or the rejection
// with its own error.
std::expected<records::ModelAction, std::string> interpret_reply(const model::ModelTurnResponse& reply,
                                                                 const OrchestratorRun& run,
                                                                 const std::vector<tools::ToolDescriptor>& offered,
                                                                 const SentToolsSource& sent_tools) {
  auto action = read_reply(reply, run, offered, sent_tools);
  const journal::JournalRun journal = journal_run_of(run);
  if (!action) {
    // The rejected calls are closed before the feedback is added, so none is left open when the
    // model is asked again.
    if (auto closed = journal::journal_reject_unstarted_calls(journal, action.error()); !closed)
      return std::unexpected(std::move(closed.error()));
    if (auto fed = journal::journal_feedback(journal, "response_validation", action.error()); !fed)
      return std::unexpected(std::move(fed.error()));
    return action;
  }
  // A final output can also come from plain text, and then there is no call to find and no result
  // to record.
  const auto first_final = std::ranges::find_if(
      reply.tool_calls, [](const auto& call) { return call.name == tools::final_response_tool_id; });
  if (std::holds_alternative<records::FinalOutputAction>(*action) && first_final != reply.tool_calls.end() &&
      first_final->call_id) {
    // A final_response call never enters the queue, so its result is written here to keep the call
    // from staying unanswered.
    const nlohmann::json result{{"callId", *first_final->call_id}, {"ok", true}, {"output", {{"received", true}}}};
    if (auto recorded = journal::journal_tool_result(journal, result); !recorded)
      return std::unexpected(std::move(recorded.error()));
  }
  return action;
}

}  // namespace

// For a reply to a request just sent, whose tools the caller still holds.
std::expected<records::ModelAction, std::string> interpret_model_reply(const model::ModelTurnResponse& reply,
                                                                       const OrchestratorRun& run,
                                                                       const std::vector<tools::ToolDescriptor>& offered,
                                                                       SentTools sent) {
  // Asked for once at most.
  return interpret_reply(reply, run, offered,
                         [&sent]() -> std::expected<SentTools, std::string> { return std::move(sent); });
}

// For a caller that no longer holds the sent tools. They are worked out again, and only if the
// reply calls a tool other than final_response.
std::expected<records::ModelAction, std::string> interpret_model_reply(const model::ModelTurnResponse& reply,
                                                                       const OrchestratorRun& run,
                                                                       const std::vector<tools::ToolDescriptor>& offered) {
  return interpret_reply(reply, run, offered, [&]() -> std::expected<SentTools, std::string> {
    auto preloaded = tools::preload_native_capabilities(preload_run_of(run), offered);
    if (!preloaded) return std::unexpected(std::move(preloaded.error()));
    auto pinned = journal::journal_prefix(journal_run_of(run));
    if (!pinned) return std::unexpected(std::move(pinned.error()));
    SentTools sent{std::move(*preloaded), std::nullopt};
    // The deferred tools come from the journal's pinned request, not from today's catalog. With no
    // pinned request only the preloaded tools are callable.
    if (*pinned) sent.deferred = std::move((*pinned)->deferred_tools);
    return sent;
  });
}

}  // namespace morvane::orchestrator::turn
