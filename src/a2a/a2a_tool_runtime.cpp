/*
 * Adapts the stored agents and the agent service to the interface that tool calls use. Calls and
 * run-control decisions take the same path: load the agent by id, let the service's runtime do the
 * exchange, then turn its outcome into a tool outcome. Errors from any of these steps are passed
 * on unchanged as text.
 */
#include "a2a/a2a_tool_runtime.hpp"

#include "a2a/a2a_storage.hpp"
#include "a2a/remote_task.hpp"

namespace morvane::a2a {

namespace {

// Built member by member: a braced list copies what it holds, the raw reply among it.
nlohmann::json text_result(const std::string& text, nlohmann::json raw) {
  nlohmann::json item = nlohmann::json::object();
  item["type"] = "text";
  item["text"] = text;
  nlohmann::json result = nlohmann::json::object();
  result["content"] = nlohmann::json::array();
  result["content"].push_back(std::move(item));
  // `raw` is taken by value and moved in, so a large reply is not copied on its way into the
  // result.
  result["structuredContent"] = std::move(raw);
  return result;
}

}  // namespace

tools::A2aTaskOutcome a2a_tool_outcome(RemoteTaskOutcome outcome) {
  // The text is used twice, as the outcome's own text and inside the content item, so it is
  // copied; only the raw JSON is moved out.
  if (auto* done = std::get_if<RemoteTaskCompleted>(&outcome))
    return tools::A2aTaskCompleted{done->text, text_result(done->text, std::move(done->raw))};
  // The variant has just two alternatives, so what is not completed must be waiting for input.
  auto& waiting = std::get<RemoteTaskInputRequired>(outcome);
  return tools::A2aTaskInputRequired{waiting.summary, std::move(waiting.run_control),
                                     text_result(waiting.summary, std::move(waiting.raw_task))};
}

std::expected<std::vector<tools::A2aAgentRecord>, std::string> a2a_tool_views(const db::DbHandle& db) {
  auto rows = a2a_list_rows(db);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<tools::A2aAgentRecord> out;
  // Only these four fields reach the catalog; the card URL and the headers stay behind.
  for (auto& row : *rows) out.push_back({row.id, row.name, row.description, row.enabled});
  return out;
}

std::expected<std::vector<tools::A2aAgentCardSummary>, std::string> A2aToolRuntime::agent_cards(
    const std::vector<tools::A2aAgentRecord>& agents) const {
  std::vector<tools::A2aAgentCardSummary> out;
  for (const auto& agent : agents) {
    // The stored row says which card URL the cached card must have come from.
    auto row = a2a_get_row(service_.db, agent.id);
    if (!row) return std::unexpected(std::move(row.error()));
    // An agent whose row is gone is skipped rather than failing the whole catalog. The result can
    // therefore be shorter than `agents`, and positions in the two lists need not match.
    if (!*row) continue;
    for (auto& card : service_.runtime.agent_cards({**row}))
      out.push_back({std::move(card.description), std::move(card.skills)});
  }
  return out;
}

std::expected<tools::A2aTaskOutcome, std::string> A2aToolRuntime::call_agent(
    const tools::A2aAgentRecord& agent, const std::string& task, const std::optional<std::string>& context,
    const std::optional<std::string>& success_criteria, const std::optional<nlohmann::json>& metadata,
    const async::CancellationToken& cancel) const {
  // Only the id is taken from the caller's record, which may be older than the stored agent; the
  // call runs on what is loaded here.
  auto loaded = a2a_agent_for_call(service_, agent.id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto outcome = build_a2a_message(service_.runtime, **loaded, task, context, success_criteria, metadata, cancel);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return a2a_tool_outcome(std::move(*outcome));
}

std::expected<tools::A2aTaskOutcome, std::string> A2aToolRuntime::resume_run_control(
    const tools::A2aAgentRecord& agent, const records::A2aRunControlRequest& request, const std::string& action,
    const async::CancellationToken& cancel) const {
  // Loaded anew as in call_agent, so a decision made after a long wait uses the agent's present
  // configuration.
  auto loaded = a2a_agent_for_call(service_, agent.id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto outcome = service_.runtime.resume_run_control(**loaded, request, action, cancel);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return a2a_tool_outcome(std::move(*outcome));
}

}  // namespace morvane::a2a
