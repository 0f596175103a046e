/*
 * Finds a run's next action. A waiting approval or queued calls are returned as they stand;
 * otherwise a configured model is asked, and without one chat and plan runs fall back to stored or
 * default text. A model turn gathers the offered tools, has the request admitted and counted,
 * calls the model by stream or plain request, journals the outcome and passes the reply on to be
 * interpreted. Failures travel back as text, and the turn stops at the first one that it can't
 * recover from.
 */
#include "orchestrator/turn/model_turn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "journal/dispatch.hpp"
#include "journal/provider_history.hpp"
#include "journal/turn_end.hpp"
#include "orchestrator/turn/model_errors.hpp"
#include "orchestrator/turn/model_stream_events.hpp"
#include "orchestrator/turn/model_usage.hpp"
#include "orchestrator/turn/reply_interpretation.hpp"
#include "orchestrator/turn/message_attachments.hpp"
#include "orchestrator/turn/tool_call_trace.hpp"
#include "settings/endpoint/model_endpoint_options.hpp"
#include "settings/endpoint/provider_endpoint.hpp"
#include "model/service/model_service.hpp"
#include "model/transport/key_redaction.hpp"
#include "tools/model_tool_definition.hpp"
#include "tools/system_tools.hpp"
#include "utils/log.hpp"
#include "utils/saturating.hpp"

namespace morvane::orchestrator::turn {
namespace {

// Falls back to a default redaction when there are no settings, no active endpoint or no key, so
// callers can apply the result without asking first.
model::KeyRedaction redaction_of(const OrchestratorRun& run) {
  if (!run.settings_snapshot) return {};
  const auto* endpoint = model::active_model_endpoint(*run.settings_snapshot);
  if (!endpoint || !endpoint->api_key || endpoint->api_key->empty()) return {};
  return model::KeyRedaction(*endpoint->api_key);
}

// Errors of the plain call and of a flush leave here as they came; call_model then puts the whole
// result through the redaction.
std::expected<model::ModelTurnResponse, std::string> call_unredacted(OrchestratorRun& run,
                                                                     const model::CountedTurn& request) {
  // Dereferenced without a check: request_model_action starts a model turn only when the service
  // is set, and other callers must see to it themselves.
  const model::ModelService& service = *run.model_runtime.service;
  if (!run.run_config.streaming_enabled) return model::complete_counted_turn(service, request, run.cancellation);
  const ModelStreamContext context = model_stream_context(run);
  model::TurnStreamSink sink;
  sink.target.run_id = run.run_id;
  // The callback holds the context by reference, so the context must be declared before the sink
  // and outlive the stream.
  sink.target.emit = [&context](std::uint64_t sequence, const model::ModelStreamDelta& delta) {
    return forward_stream_delta(context, sequence, delta);
  };
  // A few events a second carry the text, however small the provider's pieces.
  sink.target.batch_bytes = stream_batch_bytes;
  sink.target.batch_interval = stream_batch_interval;
  auto streamed = model::stream_counted_turn(service, request, run.cancellation, sink);
  if (streamed) {
    // Text below the batch limits can still sit in the sink when the stream ends. A failed flush
    // fails the call even though the reply is complete.
    if (auto flushed = model::flush_stream_text(sink); !flushed) return std::unexpected(std::move(flushed.error()));
    return streamed;
  }
  // Redacted here already because this text also goes out in the failure event, which call_model
  // never sees.
  const std::string error = redaction_of(run)(streamed.error());
  // The plain retry needs all three: nothing streamed yet, so no text is shown twice; no
  // cancellation; and an error that reads as a refusal to stream.
  if (!sink.streamed && !run.cancellation.is_cancelled() && is_streaming_refusal(error))
    return model::complete_counted_turn(service, request, run.cancellation);
  // What arrived before the failure is shown before it.
  (void)model::flush_stream_text(sink);
  // One past the sink's last number, so the error event follows the text just flushed. After event
  // 7 it gets 8.
  const std::uint64_t sequence = saturating_add(sink.sequence, 1);
  (void)emit_stream_failure(context, sequence, error);
  // The result of the flush and of the failure event is dropped above, so the caller gets the
  // stream's own error and not a follow-up one.
  return std::unexpected(error);
}

// Keeps the order of the history, leaves out messages that render to no content and stops at the
// first one that fails.
std::expected<void, std::string> render_run_messages(const OrchestratorRun& run, model::ModelTurnRequest& request) {
  for (const auto& message : run.history) {
    auto rendered = render_message_attachments(run.workspace_access, message);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    if (rendered->content) request.messages.push_back(std::move(*rendered->content));
  }
  return {};
}

// Tools sent in full, and the deferred ones when the provider searches
// natively; the preloaded tools.
std::expected<std::vector<tools::ToolDescriptor>, std::string> offer_tools(
    const OrchestratorRun& run, const std::vector<tools::ToolDescriptor>& offered, model::ModelTurnRequest& request) {
  // The preloaded list is also the return value, because the reply's calls are later resolved
  // against it.
  auto preloaded = tools::preload_native_capabilities(preload_run_of(run), offered);
  if (!preloaded) return std::unexpected(std::move(preloaded.error()));
  auto definitions = tools::model_tool_definitions(*preloaded);
  if (!definitions) return std::unexpected(std::move(definitions.error()));
  request.tools = std::move(*definitions);
  // Reads the settings without a check; run_model_turn returns before this point when there are
  // none.
  auto native_search = model::check_native_tool_search(*run.settings_snapshot);
  if (!native_search) return std::unexpected(std::move(native_search.error()));
  const bool searchable = std::ranges::any_of(
      *preloaded, [](const auto& tool) { return tool.id == tools::capabilities_search_tool_id; });
  // Deferred tools need both a provider that searches natively and the search tool among the
  // preloaded ones. Otherwise the request carries the preloaded tools alone.
  if (!*native_search || !searchable) return std::move(*preloaded);
  std::vector<model::ModelToolDefinition> deferred;
  for (const auto& tool : offered) {
    if (tool.kind == tools::ToolKind::System) continue;
    const std::string name = tools::native_api_name(tool);
    // A tool sent in full must not appear a second time as deferred.
    if (std::ranges::any_of(request.tools, [&](const auto& sent) { return sent.name == name; })) continue;
    // A name shared by two offered tools can't be traced back to one of them, so neither is
    // deferred. callable_tools applies the same test to the reply.
    if (!sole_api_name(offered, name)) continue;
    auto definition = tools::model_tool_definition(tool);
    if (!definition) return std::unexpected(std::move(definition.error()));
    deferred.push_back(std::move(*definition));
  }
  // Sorting by name keeps the deferred list from changing with the catalog's order.
  std::ranges::stable_sort(deferred, {}, &model::ModelToolDefinition::name);
  request.deferred_tools = std::move(deferred);
  return std::move(*preloaded);
}

}  // namespace

std::expected<model::ModelTurnResponse, std::string> call_model(OrchestratorRun& run,
                                                                const model::CountedTurn& request) {
  return redaction_of(run)(call_unredacted(run, request));
}

// For callers that hold a request not yet counted. The run must have settings, as they are
// dereferenced here.
std::expected<model::ModelTurnResponse, std::string> call_model(OrchestratorRun& run,
                                                                const model::ModelTurnRequest& request) {
  model::ModelRunContext context;
  context.settings = *run.settings_snapshot;
  context.model_service = run.model_runtime.service;
  context.cancel = run.cancellation;
  auto counted = model::prepare_counted_turn(context, request, false);
  // This error never reaches the other overload, so it needs its own redaction.
  if (!counted) return std::unexpected(redaction_of(run)(counted.error()));
  return call_model(run, *counted);
}

std::expected<records::ModelAction, std::string> run_model_turn(OrchestratorRun& run, std::string_view instructions) {
  if (!run.catalog) return std::unexpected(std::string(catalog_required_error));
  // The catalog's own list unless the node's final response tool joins it.
  std::vector<tools::ToolDescriptor> extended;
  // A pointer avoids copying the catalog's list. The extended list lives at function scope because
  // the offered tools refer to it until the reply is interpreted.
  const std::vector<tools::ToolDescriptor>* listed = &run.catalog->tools_for(run.mode);
  if (run.mode == RunMode::ProcessNode && run.output_schema) {
    extended = *listed;
    extended.push_back(final_response_descriptor(*run.output_schema));
    listed = &extended;
    log_line("orchestrator", fmt::format("run_id={} process_run_id={} phase=final_response_tool_added", run.run_id,
                                         run.process_run_id.value_or("")));
  }
  const std::vector<tools::ToolDescriptor>& offered = *listed;
  model::ModelTurnRequest request;
  // Only a run without a journal gets its history rendered into the request here.
  if (!run.journal_db)
    if (auto rendered = render_run_messages(run, request); !rendered) return std::unexpected(std::move(rendered.error()));
  // The settings are dereferenced from here on, both in offer_tools and for the budget, so this
  // check has to come first.
  if (!run.settings_snapshot) return std::unexpected(std::string(journal::model_settings_unavailable_error));
  auto preloaded = offer_tools(run, offered, request);
  if (!preloaded) return std::unexpected(std::move(preloaded.error()));
  request.instructions = std::string(instructions);
  // Must follow offer_tools, which fills the list that is tested here.
  request.tool_choice = request.tools.empty() ? model::ModelToolChoice::None : model::ModelToolChoice::Auto;
  // The engine hands one instructions text; it carries no separate mode text.
  auto admitted = admit_turn_context(run, std::string_view(), std::move(request));
  if (!admitted) return std::unexpected(std::move(admitted.error()));

  // Comes after admission, so a request that is refused there leaves no started event.
  record_model_turn_usage(run, "model.turn.started", "running", std::nullopt, std::nullopt, std::nullopt);
  const auto started = std::chrono::steady_clock::now();
  auto reply = call_model(run, admitted->counted);
  const journal::JournalRun journal = journal_run_of(run);
  if (!reply) {
    // A failed call is journaled as a turn without a response. If that write fails, its error is
    // returned in place of the model's.
    if (auto recorded = journal::journal_response(journal, std::nullopt); !recorded)
      return std::unexpected(std::move(recorded.error()));
    std::string error = classify_model_error(reply.error());
    record_model_turn_usage(run, "model.turn.failed", "failed", elapsed_ms(started), std::nullopt, error);
    return std::unexpected(std::move(error));
  }
  // Nothing of a reply that cannot be recorded is stored or run; the model
  // is told and may answer again.
  auto budget = model::resolve_endpoint_model_budget(*run.settings_snapshot);
  if (!budget) return std::unexpected(std::move(budget.error()));
  if (auto unrecordable = unrecordable_reply_error(*reply, max_call_argument_bytes(*budget))) {
    if (auto recorded = journal::journal_response(journal, std::nullopt); !recorded)
      return std::unexpected(std::move(recorded.error()));
    if (auto fed = journal::journal_feedback(journal, "response_validation", *unrecordable); !fed)
      return std::unexpected(std::move(fed.error()));
    // The usage is reported in the event, but the status "failed" keeps it out of the usage table.
    record_model_turn_usage(run, "model.turn.failed", "failed", elapsed_ms(started), reply->usage, *unrecordable);
    // Marks an answer the model may correct; a failed call returns above without setting it.
    run.reply_rejected = true;
    return std::unexpected(std::move(*unrecordable));
  }
  // The reply goes into the journal before it is interpreted, since interpretation adds feedback
  // or a tool result that refers to it.
  if (auto recorded = journal::journal_response(journal, *reply); !recorded)
    return std::unexpected(std::move(recorded.error()));
  // Must run before the turn count is raised, because the event adds one itself. With 4 turns
  // done, the started and completed events both say 5.
  record_model_turn_usage(run, "model.turn.completed", "completed", elapsed_ms(started), reply->usage, std::nullopt);
  auto& state = run.session_state;
  state.model_turns = saturating_add(state.model_turns, 1);
  // Going over the token limit ends the turn with an error and no action, although the reply is
  // already journaled and counted as a turn.
  if (reply->usage)
    if (auto over = charge_token_usage(state, run.token_limit, *reply->usage)) return std::unexpected(std::move(*over));
  state.last_model_response_id = reply->response_id;
  auto action = interpret_model_reply(*reply, run, offered,
                                      SentTools{std::move(*preloaded), std::move(admitted->deferred_tools)});
  // The reply's feedback is in the journal: a slip the model may repair.
  if (!action) run.reply_rejected = true;
  return action;
}

}  // namespace morvane::orchestrator::turn

namespace morvane::orchestrator {

// Reads the pending state without clearing it, so asking again with the same state gives the same
// action. A waiting approval wins over queued calls.
std::expected<records::ModelAction, std::string> request_model_action(OrchestratorRun& run,
                                                                      std::string_view instructions) {
  const auto& state = run.session_state;
  if (state.pending_approval_summary) return records::ModelAction(records::AwaitApprovalAction{*state.pending_approval_summary});
  if (!state.pending_tool_calls.empty()) return records::ModelAction(records::ToolCallsAction{state.pending_tool_calls});
  // Both the service and the endpoint must be set; with just one of them the run is treated as
  // having no model.
  if (run.model_runtime.service && run.model_runtime.endpoint) return turn::run_model_turn(run, instructions);
  switch (run.mode) {
    case RunMode::Chat:
      return records::ModelAction(
          records::DirectRespondAction{state.final_answer.value_or(std::string(records::no_action_queued_text))});
    case RunMode::Plan:
      return records::ModelAction(
          records::PlanCompletionAction{state.plan_markdown.value_or(std::string(records::pending_plan_text))});
    // A node has no stored text to fall back on, so it leaves the switch and gets the error.
    case RunMode::ProcessNode:
      break;
  }
  return std::unexpected(std::string(turn::node_requires_model_error));
}

}  // namespace morvane::orchestrator
