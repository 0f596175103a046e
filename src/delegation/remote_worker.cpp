// The remote worker. Every remote call blocks the worker's thread; the
// wait on a remote task is bounded by the smaller of the agent's and the
// task's timeouts and ended early by the parent run's stop or the exit.
#include "delegation/remote_worker.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "a2a/a2a_rpc.hpp"
#include "a2a/a2a_run_control_request.hpp"
#include "a2a/remote_task.hpp"
#include "delegation/delegation_limits.hpp"
#include "delegation/delegation_repository.hpp"
#include "delegation/delegation_service.hpp"
#include "delegation/remote_task_progress.hpp"
#include "events/event_hub.hpp"
#include "orchestrator/turn/tool_call_trace.hpp"
#include "records/a2a_run_control.hpp"
#include "utils/json/codec.hpp"

namespace morvane::delegation {

namespace {

using orchestrator::OrchestratorRun;

DelegationWorkerOutcome failed(std::string text) { return WorkerFailed{std::move(text)}; }

// An absent text becomes an explicit JSON null, so the key is present in the result either way.
nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// Builds the work order the remote agent gets as text. It has to carry the chosen messages and the
// whole input artifacts, since the brief is all that the first message contains.
nlohmann::json brief_of(const OrchestratorRun& parent, const DelegationTask& task,
                        const std::vector<DelegationArtifact>& inputs) {
  nlohmann::json context = nlohmann::json::array();
  for (const auto& message : select_worker_context_messages(parent, task))
    context.push_back({{"role", message.role}, {"kind", message.kind}, {"content", message.content}});
  nlohmann::json artifacts = nlohmann::json::array();
  for (const auto& artifact : inputs) artifacts.push_back(artifact_to_json(artifact));
  // The five keys are there for every task; a task without an output schema sends null.
  return {{"objective", task.objective},
          {"context", std::move(context)},
          {"inputArtifacts", std::move(artifacts)},
          {"completionCriteria", nlohmann::json(task.completion_criteria)},
          {"outputSchema", task.output_schema ? *task.output_schema : nlohmann::json(nullptr)}};
}

// What an approved decision led to.
DelegationWorkerOutcome continuation_outcome(a2a::RemoteTaskOutcome outcome,
                                             const records::A2aRunControlRequest& request) {
  // The ids come from the approved request, not from the answer, so the result names the task that
  // the decision was about.
  if (auto* done = std::get_if<a2a::RemoteTaskCompleted>(&outcome))
    return WorkerCompleted{{{"summary", std::move(done->text)},
                            {"result", std::move(done->raw)},
                            {"remoteTaskId", request.task_id},
                            {"remoteContextId", request.context_id}}};
  // Throws if the outcome is neither of the two kinds handled here.
  auto& waiting = std::get<a2a::RemoteTaskInputRequired>(outcome);
  nlohmann::json value = {{"summary", std::move(waiting.summary)}, {"remoteTask", std::move(waiting.raw_task)}};
  // The run-control request is what separates the two waits: without one the task waits for input,
  // with one it waits for approval and hands the request on under "runControl".
  if (!waiting.run_control) return WorkerNeedsInput{std::move(value)};
  value["runControl"] = morvane::json::to_json_value(*waiting.run_control);
  return WorkerNeedsApproval{std::move(value)};
}

// The end the latest task reached, with that task's ids.
DelegationWorkerOutcome final_outcome(const a2a::A2aTaskSnapshot& snapshot) {
  nlohmann::json value = {{"remoteTaskId", optional_text(snapshot.id)},
                          {"remoteContextId", optional_text(snapshot.context_id)}};
  // The class is taken from the raw task; the state text serves just for the error message at the
  // end. A task that is still working counts as failed here, because callers come with a task they
  // no longer follow.
  switch (a2a::classify_task_state(snapshot.raw)) {
    case a2a::TaskStateClass::Completed:
      value["summary"] = kRemoteCompleted;
      value["result"] = snapshot.raw;
      return WorkerCompleted{std::move(value)};
    case a2a::TaskStateClass::NeedsInput: {
      // Three answers are possible: an error when the part cannot be read, nothing when the agent
      // asks for plain input, or a request that needs approval.
      auto request = a2a::parse_run_control_part(snapshot.raw);
      if (!request) return failed(std::move(request.error()));
      value["remoteTask"] = snapshot.raw;
      if (!*request) {
        value["summary"] = kRemoteNeedsInput;
        return WorkerNeedsInput{std::move(value)};
      }
      value["summary"] = (*request)->summary;
      value["runControl"] = morvane::json::to_json_value(**request);
      return WorkerNeedsApproval{std::move(value)};
    }
    case a2a::TaskStateClass::Failed:
    case a2a::TaskStateClass::Working:
      break;
  }
  return failed(fmt::format(fmt::runtime(kRemoteTaskEnded), snapshot.state, snapshot.raw.dump()));
}

// Follows a remote task that is not final yet. The run's stop and the exit
// wake the wait through the task's signal; a stop also asks the agent to
// cancel the task, an exit leaves it for the next start to read again.
DelegationWorkerOutcome follow_remote_task(const OrchestratorRun& parent, const DelegationTask& task,
                                           const DelegationService& service, const a2a::A2aRuntime& runtime,
                                           const a2a::A2aAgentRecord& agent, const std::string& remote_task_id,
                                           const async::CancellationToken& shutdown) {
  // A copy, so that the shorter limit applies to this wait and not to the agent's record. An agent
  // with 300 s and a task with 60 s give 60 s.
  a2a::A2aAgentRecord bounded = agent;
  bounded.timeout_seconds =
      std::min<std::uint64_t>(agent.timeout_seconds, static_cast<std::uint64_t>(task.timeout_seconds));
  // Taken here, so that a stop before the wait begins still ends it.
  const async::CancellationToken signal = runtime.task_cancellation(remote_task_id);
  // Both registrations stay in locals, so they last as long as the wait. They cancel the same
  // signal, which is why the code after the wait asks the tokens which of them it was.
  const auto stop = parent.cancellation.on_cancel([signal] { signal.cancel(); });
  const auto exit = shutdown.on_cancel([signal] { signal.cancel(); });
  // The hook gets its own copies, including the agent with the shortened limit. When it returns an
  // error, such as for a task the orchestrator cancelled, the wait ends and that text arrives in
  // finished.error().
  auto finished = runtime.run_remote_task(bounded, remote_task_id,
                                          remote_task_progress_hook({.task_id = task.id,
                                                                     .plan_id = task.plan_id,
                                                                     .db = service.db,
                                                                     .hub = service.hub,
                                                                     .runtime = runtime,
                                                                     .agent = bounded,
                                                                     .remote_task_id = remote_task_id}));
  if (finished) return final_outcome(*finished);
  // Tested before the remote cancel, so the exit wins when the run was stopped as well. The
  // failure returned here is not recorded: execute_claimed_task sees the same shutdown token and
  // leaves the task running.
  if (shutdown.is_cancelled()) {
    // Only this process's wait ends: the remote task goes on.
    runtime.release_task(remote_task_id);
    return failed(fmt::format(fmt::runtime(kRemoteCancellationRequested), a2a::kWaitCancelled));
  }
  // Its answer changes nothing: the task has failed either way.
  (void)a2a::a2a_cancel_task(runtime, bounded, remote_task_id);
  // After a stop the fixed text replaces whatever error the interrupted wait gave; otherwise the
  // wait's own error, such as the hook's, is kept.
  const std::string why = parent.cancellation.is_cancelled() ? std::string(a2a::kWaitCancelled) : finished.error();
  return failed(fmt::format(fmt::runtime(kRemoteCancellationRequested), why));
}

}  // namespace

// Two 64-bit hashes of the seed fill the 16 bytes. The second input starts with a label, so that
// the halves differ; the byte 0xFF, which does not occur in UTF-8 text, marks where each part
// ends. Changing any of this changes the ids of messages that may be sent again.
std::string a2a_message_id(std::string_view seed) {
  std::string first(seed);
  first.push_back('\xFF');
  std::string second = "morvane-a2a-message";
  second.push_back('\xFF');
  second.append(seed);
  second.push_back('\xFF');
  std::array<unsigned char, 16> b{};
  const std::uint64_t h1 = orchestrator::turn::siphash13(first);
  const std::uint64_t h2 = orchestrator::turn::siphash13(second);
  for (int i = 0; i < 8; ++i) {
    // Highest byte first, whatever the machine's byte order: i = 0 shifts by 56, i = 7 by 0.
    b[i] = static_cast<unsigned char>(h1 >> (56 - 8 * i));
    b[8 + i] = static_cast<unsigned char>(h2 >> (56 - 8 * i));
  }
  // The fixed digits 4 and a mark UUID version 4 and its variant, and each replaces the upper half
  // of a byte: b[6] = 0x9c prints as "4c" and b[8] = 0x37 as "a7". That leaves 120 bits of the
  // hashes.
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-4{:x}{:02x}-a{:x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6] & 0xF, b[7], b[8] & 0xF, b[9], b[10], b[11], b[12],
                     b[13], b[14], b[15]);
}

std::optional<std::string> remote_worker_agent_id(const std::string& capability_id) {
  // Neither prefix begins the other, as they differ at the fourth character, so the order of the
  // tests does not matter. "a2a:42" gives "42", and a bare "a2a:" gives an empty id, not none.
  constexpr std::string_view kAgentPrefix = "a2a-agent:";
  constexpr std::string_view kShortPrefix = "a2a:";
  if (capability_id.size() >= kAgentPrefix.size() && capability_id.starts_with(kAgentPrefix))
    return capability_id.substr(kAgentPrefix.size());
  if (capability_id.starts_with(kShortPrefix)) return capability_id.substr(kShortPrefix.size());
  return std::nullopt;
}

// Checks what it needs, then takes one of four ways: resume an approved run control, send the
// first brief, send a pending message, or read the remote task again. The last three share the
// handling of the reply at the end.
DelegationWorkerOutcome run_remote_a2a_worker_task(const OrchestratorRun& parent, const DelegationTask& task,
                                                   const RemoteWorkerServices& services) {
  const auto agent_id = remote_worker_agent_id(task.assigned_capability_id);
  if (!agent_id) return failed(fmt::format(fmt::runtime(kInvalidA2aWorker), task.assigned_capability_id));
  if (!parent.tool_services.storage) return failed(kA2aServiceUnavailable);
  if (!services.a2a) return failed(kA2aRuntimeUnavailable);
  if (!parent.journal_db) return failed(kA2aNeedsDatabase);
  // Tasks and messages go through the journal database, while the agents below are read from the
  // run's storage. A run without a hub gets a new one, so the service can still be built.
  const DelegationService service{*parent.journal_db,
                                  parent.tool_services.event_hub.value_or(events::new_event_hub(256, 512, 128))};
  const a2a::A2aService agents{*parent.tool_services.storage, services.a2a->secrets, services.a2a->runtime};
  // This reference and the one to the agent below point into locals of this function, which have
  // to stay until the last remote call.
  const a2a::A2aRuntime& runtime = agents.runtime;
  const async::CancellationToken& cancel = parent.cancellation;

  auto found = a2a::a2a_get(agents, *agent_id);
  if (!found) return failed(std::move(found.error()));
  if (!*found) return failed(fmt::format(fmt::runtime(kA2aAgentNotFound), *agent_id));
  const a2a::A2aAgentRecord& agent = **found;
  if (!agent.enabled) return failed(fmt::format(fmt::runtime(kA2aAgentDisabled), agent.name));

  // Looked at before the brief is built: a run-control decision carries its own request and ids
  // and needs neither context nor artifacts.
  auto pending = service.pending_remote_message(task.id);
  if (!pending) return failed(std::move(pending.error()));
  if (*pending && (*pending)->kind == kRunControlKind) {
    auto continuation = records::a2a_run_control_continuation_of((*pending)->content);
    // Three distinct failures: the content could not be parsed, it holds no continuation, or the
    // continuation lacks the action to send.
    if (!continuation) return failed(std::move(continuation.error()));
    if (!*continuation) return failed(kRunControlMalformed);
    if (!(*continuation)->action) return failed(kRunControlNoAction);
    const auto& request = (*continuation)->request;
    auto resumed = runtime.resume_run_control(agent, request, *(*continuation)->action, cancel);
    if (!resumed) return failed(fmt::format(fmt::runtime(kContinuationFailed), resumed.error()));
    return continuation_outcome(std::move(*resumed), request);
  }

  std::vector<DelegationArtifact> inputs;
  // One artifact that cannot be loaded fails the task before anything is sent, so the agent does
  // not start on part of its input.
  for (const auto& id : task.input_artifact_ids) {
    auto artifact = service.load_artifact(id);
    if (!artifact) return failed(std::move(artifact.error()));
    inputs.push_back(std::move(*artifact));
  }
  const std::string brief = brief_of(parent, task, inputs).dump(2);

  std::expected<a2a::A2aSendResult, std::string> reply;
  // Both ids are needed to continue a remote task; if either is missing a new one is opened. Its
  // message id depends on the task id alone, so a repeated attempt sends the same one.
  if (!task.remote_task_id || !task.remote_context_id) {
    nlohmann::json message = {{"messageId", a2a_message_id(task.id)},
                              {"role", "ROLE_USER"},
                              {"parts", nlohmann::json::array({{{"text", brief}}})}};
    reply = a2a::a2a_send_message(runtime, agent, std::move(message), cancel);
  } else {
    auto latest = service.pending_remote_message(task.id);
    if (!latest) return failed(std::move(latest.error()));
    // No message is waiting, as after a restart in the middle of a wait, so nothing is sent and
    // the current state is fetched.
    if (!*latest) {
      auto read = a2a::a2a_get_task(runtime, agent, *task.remote_task_id, cancel);
      if (!read) return failed(std::move(read.error()));
      reply = std::move(*read);
    } else {
      // Each message its own id, the same on every re-send of it.
      const std::vector<nlohmann::json> parts = {{{"data", (*latest)->content}}};
      // The seed joins both ids: task "t1" with message "7" gives "t1:7", which keeps it apart
      // from the id of the first brief, seeded with "t1".
      reply = runtime.send_task_message(agent, *task.remote_task_id, *task.remote_context_id, parts,
                                        a2a_message_id(fmt::format("{}:{}", task.id, (*latest)->id)), cancel);
    }
  }
  if (!reply) return failed(std::move(reply.error()));

  // An agent may answer with a plain message in place of a task. There is nothing to follow then,
  // so the work counts as completed.
  if (auto* message = std::get_if<a2a::A2aSendMessage>(&*reply))
    return WorkerCompleted{{{"summary", message->text.value_or(kRemoteMessageWithoutText)},
                            {"result", std::move(message->raw)},
                            {"remoteTaskId", optional_text(message->task_id)},
                            {"remoteContextId", optional_text(message->context_id)}}};
  auto& snapshot = std::get<a2a::A2aTaskSnapshot>(*reply);
  const DelegationRepository repository{service.db, service.hub};
  // Recorded before the state is judged or waited on, so that an attempt after an interruption
  // finds the remote ids and continues this task instead of opening another.
  if (auto recorded = repository.record_remote_progress(task.id, snapshot.id, snapshot.context_id, snapshot.state);
      !recorded)
    return failed(std::move(recorded.error()));
  if (a2a::classify_task_state(snapshot.raw) != a2a::TaskStateClass::Working) return final_outcome(snapshot);
  // A working task without an id cannot be asked about again, so its answer is taken as the
  // result.
  if (!snapshot.id) return WorkerCompleted{{{"summary", kRemoteMessage}, {"result", std::move(snapshot.raw)}}};
  return follow_remote_task(parent, task, service, runtime, agent, *snapshot.id, services.shutdown);
}

}  // namespace morvane::delegation
