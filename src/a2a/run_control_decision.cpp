/*
 * Sends a user's decision on a remote agent's request back into its task and turns the reply into
 * an outcome. The action is checked against the request's allowed list, packed into a single data
 * part and sent up to three times. If the agent answers that the task is not waiting for input,
 * the task is fetched and its present state interpreted instead of sending again. Errors are told
 * apart by their lower-cased text, so the wordings matched here must stay in step with the texts
 * that sending produces.
 */
#include "a2a/run_control_decision.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "a2a/a2a_rpc.hpp"
#include "a2a/a2a_runtime.hpp"
#include "a2a/remote_task.hpp"
#include "utils/text.hpp"

namespace morvane::a2a {

namespace {

constexpr int kMaxAttempts = 3;

// Both texts are required: -32602 is JSON-RPC's general code for invalid params, so the code alone
// would also catch a malformed request.
bool not_waiting(const std::string& lower) {
  return lower.find("json-rpc error -32602") != std::string::npos &&
         lower.find("not waiting for input") != std::string::npos;
}

bool transient(const std::string& lower) {
  for (const char* wording : {"transport failed", "response was not valid json", "response did not include result",
                              "response is not a json-rpc 2.0 envelope"})
    if (lower.find(wording) != std::string::npos) return true;
  // Statuses outside this list end the attempts at once: "returned HTTP 503" is sent again,
  // "returned HTTP 404" is not.
  for (const char* status : {"408", "425", "429", "500", "502", "503", "504"})
    if (lower.find(fmt::format("returned http {}", status)) != std::string::npos) return true;
  return false;
}

std::expected<RemoteTaskOutcome, std::string> reconcile(const A2aRuntime& runtime, const A2aAgentRecord& agent,
                                                        const records::A2aRunControlRequest& request,
                                                        const std::string& send_error,
                                                        const async::CancellationToken& cancel) {
  auto current = a2a_get_task_result(runtime, agent, request.task_id, cancel);
  if (!current)
    return std::unexpected(fmt::format(fmt::runtime(kReconcileFailed), send_error, request.task_id, current.error()));
  // A task that is still working is polled in here, so this call can block until the agent's
  // timeout.
  auto outcome = interpret_remote_task(runtime, agent, parse_a2a_task(*current), cancel);
  if (!outcome) return outcome;
  // All five fields must match for the request to count as the one just answered, and two absent
  // approval ids compare equal. A request with another approval id is a new question and goes back
  // to the caller as a normal outcome.
  if (auto* waiting = std::get_if<RemoteTaskInputRequired>(&*outcome); waiting && waiting->run_control) {
    const auto& again = *waiting->run_control;
    if (again.task_id == request.task_id && again.context_id == request.context_id &&
        again.extension_type == request.extension_type && again.version == request.version &&
        again.approval_id == request.approval_id)
      return std::unexpected(fmt::format(fmt::runtime(kAlreadyResolved), send_error, request.task_id,
                                         request.approval_id.value_or("<none>")));
  }
  return outcome;
}

}  // namespace

std::expected<RemoteTaskOutcome, std::string> A2aRuntime::resume_run_control(
    const A2aAgentRecord& agent, const records::A2aRunControlRequest& request, const std::string& action,
    const async::CancellationToken& cancel) const {
  // " Approve " becomes "approve"; the allowed actions are compared as they stand, so they need to
  // be in lower case.
  const std::string chosen = ascii_lower(trim_unicode_whitespace(action));
  if (std::ranges::find(request.allowed_actions, chosen) == request.allowed_actions.end())
    return std::unexpected(
        fmt::format(fmt::runtime(kActionNotAllowed), chosen, fmt::join(request.allowed_actions, ", ")));
  nlohmann::json data = {{"type", request.extension_type}, {"version", request.version}, {"action", chosen}};
  if (chosen == "approve" || chosen == "reject") {
    if (!request.approval_id || trim_unicode_whitespace(*request.approval_id).empty())
      return std::unexpected(std::string(kApprovalIdMissing));
    data["approvalId"] = *request.approval_id;
  }
  const std::vector<nlohmann::json> parts = {{{"data", data}}};
  for (int attempt = 1;; ++attempt) {
    // The same message id every time, so the agent can tell a repeat.
    auto sent = send_task_message(agent, request.task_id, request.context_id, parts, request.continuation_message_id,
                                  cancel);
    if (sent) return interpret_remote_task(*this, agent, std::move(*sent), cancel);
    const std::string lower = ascii_lower(sent.error());
    // Tested before the retry rule, because an earlier attempt may have reached the agent although
    // its reply was lost.
    if (not_waiting(lower)) return reconcile(*this, agent, request, sent.error(), cancel);
    if (!transient(lower) || attempt >= kMaxAttempts) return std::unexpected(std::move(sent.error()));
    // Waits 200 ms after the first failure and 400 ms after the second; the third is returned
    // without a wait.
    if (auto slept = sleep_unless_cancelled(std::chrono::milliseconds(200 * attempt), cancel); !slept)
      return std::unexpected(std::move(slept.error()));
  }
}

}  // namespace morvane::a2a
