#pragma once

// How a remote task reads, whatever shape it came in (a SendMessage task, a
// GetTask result, a stream's task or statusUpdate), and what a call of a
// remote agent ends with. Pure functions, except the random message id.

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "records/a2a_run_control.hpp"

namespace morvane::a2a {

inline constexpr const char* kUnspecifiedState = "TASK_STATE_UNSPECIFIED";
inline constexpr const char* kDefaultInputSummary = "The remote agent requires additional input.";

struct A2aTaskSnapshot {
  std::string state;  // as sent, or "TASK_STATE_UNSPECIFIED"
  std::optional<std::string> id;
  std::optional<std::string> context_id;
  nlohmann::json raw;
};

enum class TaskStateClass { Working, Completed, Failed, NeedsInput };

// What SendMessage answered: a task, or a message.
struct A2aSendMessage {
  std::optional<std::string> task_id;
  std::optional<std::string> context_id;
  std::optional<std::string> text;
  nlohmann::json raw;
};
using A2aSendResult = std::variant<A2aTaskSnapshot, A2aSendMessage>;

struct RemoteTaskCompleted {
  std::string text;
  nlohmann::json raw;  // the final task, or the reply message
};
struct RemoteTaskInputRequired {
  std::string summary;
  std::optional<records::A2aRunControlRequest> run_control;
  nlohmann::json raw_task;
};
// Every other end is an error text.
using RemoteTaskOutcome = std::variant<RemoteTaskCompleted, RemoteTaskInputRequired>;

A2aTaskSnapshot parse_a2a_task(nlohmann::json task);
// The state as sent ("status" text, else "status"."state"); none without one.
std::optional<std::string> remote_task_state(const nlohmann::json& task);
TaskStateClass classify_task_state(const nlohmann::json& task);
// The trimmed, non-empty "text" members joined by line feeds; none without any.
std::optional<std::string> parts_text(const nlohmann::json& parts);
// The text of the task's status message, else its "summary", else the default.
std::string input_required_summary(const nlohmann::json& task);
// The "parts" of the task's status message, or nullptr.
const nlohmann::json* status_message_parts(const nlohmann::json& task);
// Final: "final" is true, or the state's class is not Working.
bool snapshot_is_final(const A2aTaskSnapshot& snapshot);
// The member when it is a string; none otherwise (also for a non-object).
std::optional<std::string> string_member(const nlohmann::json& object, const char* key);
// A random version 4 UUID, lower-case with hyphens.
std::string new_message_id();

}  // namespace morvane::a2a
