/*
 * Sends messages to a remote agent and follows its task until it completes, fails, needs input or
 * runs out of time. build_a2a_message goes the whole way: it builds the message, sends it and has
 * interpret_remote_task poll and judge the reply. A2aRuntime::run_remote_task instead follows a
 * task known by its id, through a stream where the agent advertises one and by polling otherwise.
 * Both take the time-out and polling interval from the agent's record and pause in
 * sleep_unless_cancelled; errors come back as texts in std::unexpected.
 */
#include "a2a/remote_task.hpp"

#include <chrono>

#include <fmt/format.h>

#include "a2a/a2a_rpc.hpp"
#include "a2a/a2a_run_control_request.hpp"
#include "a2a/task_stream.hpp"
#include "utils/text.hpp"

namespace morvane::a2a {

namespace {

using Clock = std::chrono::steady_clock;

// A null member counts as absent, so a reply with a message and "task": null is taken as a message
// and not refused for having both.
bool present(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

// Artifacts come first, in order, and the first with readable text wins. Only then is the history
// searched, from the newest entry back, so an earlier agent message cannot hide the last one.
// Missing or malformed members are passed over, down to the fixed text.
std::string completed_text(const nlohmann::json& task) {
  if (auto artifacts = task.find("artifacts"); artifacts != task.end() && artifacts->is_array()) {
    for (const auto& artifact : *artifacts)
      if (artifact.is_object() && artifact.contains("parts"))
        if (auto text = parts_text(artifact["parts"])) return *text;
  }
  if (auto history = task.find("history"); history != task.end() && history->is_array()) {
    for (auto it = history->rbegin(); it != history->rend(); ++it) {
      auto role = string_member(*it, "role");
      // "ROLE_AGENT" must match exactly while "agent" matches in any case; lowering the first
      // gives "role_agent", so one comparison cannot cover both.
      if (!role || (*role != "ROLE_AGENT" && ascii_lower(*role) != "agent") || !it->contains("parts")) continue;
      if (auto text = parts_text((*it)["parts"])) return *text;
    }
  }
  return kCompletedWithoutText;
}

std::string failure_detail(const nlohmann::json& task) {
  if (const auto* parts = status_message_parts(task))
    if (auto text = parts_text(*parts)) return *text;
  return kNoErrorDetail;
}

}  // namespace

std::expected<void, std::string> sleep_unless_cancelled(std::chrono::steady_clock::duration duration,
                                                        const async::CancellationToken& cancel) {
  // The first test catches a token cancelled before the wait. A true result from wait_for is taken
  // as cancellation, false as the full time having passed.
  if (cancel.is_cancelled() || cancel.wait_for(duration)) return std::unexpected(std::string(kWaitCancelled));
  return {};
}

// Joins the trimmed texts under fixed headings and leaves out blank ones: task " Add " with
// context "2 and 3" gives "Add", an empty line, "Context:" and "2 and 3".
nlohmann::json a2a_tool_message(const std::string& task, const std::optional<std::string>& context,
                                const std::optional<std::string>& success_criteria,
                                const std::optional<nlohmann::json>& metadata) {
  std::string text(trim_unicode_whitespace(task));
  if (context && !trim_unicode_whitespace(*context).empty())
    text += "\n\nContext:\n" + std::string(trim_unicode_whitespace(*context));
  if (success_criteria && !trim_unicode_whitespace(*success_criteria).empty())
    text += "\n\nSuccess criteria:\n" + std::string(trim_unicode_whitespace(*success_criteria));
  static const nlohmann::json no_metadata = nlohmann::json::object();
  // Metadata that is missing or not an object is treated as empty. Both sides are const lvalues,
  // so the reference binds without copying the caller's object.
  const nlohmann::json& meta = metadata && metadata->is_object() ? *metadata : no_metadata;
  nlohmann::json message = nlohmann::json::object();
  auto message_id = string_member(meta, "messageId");
  message["messageId"] = message_id ? std::move(*message_id) : new_message_id();
  message["role"] = "ROLE_USER";
  // Member by member: a braced list would copy the text.
  nlohmann::json part = nlohmann::json::object();
  part["text"] = std::move(text);
  message["parts"] = nlohmann::json::array();
  message["parts"].push_back(std::move(part));
  // Text ids found in the metadata are set on the message itself and also stay in the metadata
  // copied below.
  if (auto task_id = string_member(meta, "taskId")) message["taskId"] = *task_id;
  if (auto context_id = string_member(meta, "contextId")) message["contextId"] = *context_id;
  if (!meta.empty()) message["metadata"] = meta;
  return message;
}

std::expected<A2aSendResult, std::string> a2a_send_message(const A2aRuntime& runtime, const A2aAgentRecord& agent,
                                                           nlohmann::json message,
                                                           const async::CancellationToken& cancel) {
  // Moved in: an initializer list would copy the message.
  nlohmann::json params = nlohmann::json::object();
  params["message"] = std::move(message);
  auto result = a2a_rpc(runtime, agent, "SendMessage", std::move(params), cancel);
  if (!result) return std::unexpected(std::move(result.error()));
  if (!result->is_object()) return std::unexpected(std::string(kSendNotObject));
  // A reply carrying either update is refused even if it holds a task or message too.
  if (present(*result, "statusUpdate") || present(*result, "artifactUpdate"))
    return std::unexpected(std::string(kSendStreamingPayload));
  const bool has_task = present(*result, "task");
  const bool has_message = present(*result, "message");
  // After these two checks exactly one is present, so the code below can take the lack of a
  // message to mean a task.
  if (has_task && has_message) return std::unexpected(std::string(kSendBoth));
  if (!has_task && !has_message) return std::unexpected(std::string(kSendNeither));
  if (has_message) {
    auto& reply = (*result)["message"];
    if (!reply.is_object()) return std::unexpected(std::string(kSendMessageNotObject));
    // A braced list runs in order: the message moves only after it was read.
    return A2aSendMessage{string_member(reply, "taskId"), string_member(reply, "contextId"),
                          reply.contains("parts") ? parts_text(reply["parts"]) : std::nullopt, std::move(reply)};
  }
  auto& task = (*result)["task"];
  if (!task.is_object()) return std::unexpected(std::string(kSendTaskNotObject));
  return parse_a2a_task(std::move(task));
}

std::expected<RemoteTaskOutcome, std::string> interpret_remote_task(const A2aRuntime& runtime,
                                                                    const A2aAgentRecord& agent,
                                                                    A2aSendResult result,
                                                                    const async::CancellationToken& cancel) {
  // A plain message leaves no task to follow, so it counts as completed at once.
  if (auto* message = std::get_if<A2aSendMessage>(&result))
    return RemoteTaskCompleted{message->text.value_or(kMessageWithoutText), std::move(message->raw)};
  nlohmann::json task = std::move(std::get<A2aTaskSnapshot>(result).raw);
  const auto deadline = Clock::now() + std::chrono::seconds(agent.timeout_seconds);
  // The state is tested before the clock, so a task that finished by the last poll still counts.
  // With a time-out of 10 and an interval of 4, polls fall at about 4, 8 and 12 seconds: at 8
  // there is still time, so the third is made, and a task still working at 12 ends the loop.
  while (classify_task_state(task) == TaskStateClass::Working) {
    if (Clock::now() >= deadline) break;
    // Read anew each round, since every poll replaces the task.
    auto id = string_member(task, "id");
    if (!id) return std::unexpected(fmt::format(fmt::runtime(kWorkingWithoutId), agent.name));
    // A stopped run must not wait out the agent's time-out.
    if (auto slept = sleep_unless_cancelled(std::chrono::seconds(agent.polling_interval_seconds), cancel); !slept)
      return std::unexpected(std::move(slept.error()));
    auto polled = a2a_get_task_result(runtime, agent, *id, cancel);
    if (!polled) return std::unexpected(std::move(polled.error()));
    task = std::move(*polled);
  }
  switch (classify_task_state(task)) {
    case TaskStateClass::Completed: {
      // The text is taken before the task is moved into the outcome.
      std::string text = completed_text(task);
      return RemoteTaskCompleted{std::move(text), std::move(task)};
    }
    case TaskStateClass::Failed:
      return std::unexpected(fmt::format(fmt::runtime(kTaskEnded), agent.name,
                                         remote_task_state(task).value_or("unknown"), failure_detail(task)));
    case TaskStateClass::NeedsInput: {
      // A run-control part that fails to parse turns the whole result into an error.
      auto run_control = parse_run_control_part(task);
      if (!run_control) return std::unexpected(std::move(run_control.error()));
      std::string summary = input_required_summary(task);
      return RemoteTaskInputRequired{std::move(summary), std::move(*run_control), std::move(task)};
    }
    case TaskStateClass::Working:
      // Reached only through the break at the deadline.
      break;
  }
  return std::unexpected(fmt::format(fmt::runtime(kAgentTimedOut), agent.name, agent.timeout_seconds));
}

std::expected<RemoteTaskOutcome, std::string> build_a2a_message(const A2aRuntime& runtime, const A2aAgentRecord& agent,
                                                                const std::string& task,
                                                                const std::optional<std::string>& context,
                                                                const std::optional<std::string>& success_criteria,
                                                                const std::optional<nlohmann::json>& metadata,
                                                                const async::CancellationToken& cancel) {
  // Blocks through the send and any polling. The deadline in interpret_remote_task is set after
  // the send, so sending time does not count towards it.
  auto sent = a2a_send_message(runtime, agent, a2a_tool_message(task, context, success_criteria, metadata), cancel);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return interpret_remote_task(runtime, agent, std::move(*sent), cancel);
}

std::expected<A2aSendResult, std::string> A2aRuntime::send_task_message(
    const A2aAgentRecord& agent, const std::string& task_id, const std::string& context_id,
    const std::vector<nlohmann::json>& parts, const std::optional<std::string>& message_id,
    const async::CancellationToken& cancel) const {
  // Each inner list is a pair starting with a text, which makes nlohmann build an object and not
  // an array. The argument of value_or is evaluated first, so a new id is drawn even when the
  // caller gave one.
  nlohmann::json message = {{"messageId", message_id.value_or(new_message_id())},
                            {"role", "ROLE_USER"},
                            {"taskId", task_id},
                            {"contextId", context_id},
                            {"parts", parts}};
  return a2a_send_message(*this, agent, std::move(message), cancel);
}

std::expected<A2aTaskSnapshot, std::string> A2aRuntime::run_remote_task(const A2aAgentRecord& agent,
                                                                        const std::string& task_id,
                                                                        const ProgressHook& progress) const {
  const auto signal = task_cancellation(task_id);
  // Set before the stream, so streaming uses up the same time: with a time-out of 300, a stream
  // that breaks after 290 seconds leaves about 10 for polling, and one that breaks after 300
  // leaves no poll at all.
  const auto deadline = Clock::now() + std::chrono::seconds(agent.timeout_seconds);
  auto finished = [&](A2aTaskSnapshot snapshot) {
    // Stream and poll both end through here, so the task is released whichever delivers the final
    // snapshot.
    release_task(task_id);
    return snapshot;
  };
  if (advertises_streaming(agent)) {
    // Whatever ends the stream short of a final task, polling takes over.
    auto streamed = subscribe_to_task(*this, agent, task_id, progress, signal);
    if (streamed && *streamed) return finished(std::move(**streamed));
  }
  for (;;) {
    if (Clock::now() >= deadline)
      return std::unexpected(fmt::format(fmt::runtime(kTaskTimedOut), task_id, agent.timeout_seconds));
    // Polls at once, where interpret_remote_task waits first because it already holds a state from
    // the send.
    auto snapshot = a2a_get_task(*this, agent, task_id, signal);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    // Told before the final test, so the hook sees the last snapshot too; an error from it ends
    // the run.
    if (progress)
      if (auto told = progress(*snapshot); !told) return std::unexpected(std::move(told.error()));
    if (snapshot_is_final(*snapshot)) return finished(std::move(*snapshot));
    if (auto slept = sleep_unless_cancelled(std::chrono::seconds(agent.polling_interval_seconds), signal); !slept)
      return std::unexpected(std::move(slept.error()));
  }
}

}  // namespace morvane::a2a
