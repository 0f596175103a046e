#pragma once

// The record a run leaves when its loop ends: completed with its answer or
// plan, or waiting with the approval the user is asked for.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/chat_run_records.hpp"
#include "chat/conversation_records.hpp"
#include "chat/run_state_storage.hpp"
#include "records/run_outcome.hpp"

namespace morvane::orchestrator {

inline constexpr std::string_view empty_final_output_text = "Final output cannot be empty after formatting.";
inline constexpr std::string_view destructive_hint_warning =
    "This tool declares destructiveHint and may delete, overwrite, or irreversibly change data.";

struct RunResult {
  std::string status;  // "completed" or "waiting"
  std::string summary;
  std::optional<std::string> finished_at;
  std::string state_json;
  std::vector<chat::NewChatMessage> messages;
  std::vector<nlohmann::json> artifacts;
  std::string recorded_at;
  std::optional<chat::NewPendingApproval> pending_approval;
  std::optional<nlohmann::json> structured_output;
};

std::expected<std::string, std::string> require_final_output(std::string_view text);
std::expected<RunResult, std::string> build_run_result(records::RunOutcome outcome);
std::expected<RunResult, std::string> run_result_from_step(records::LoopStep step);

// The form the chat run storage keeps.
chat::ChatRunResult to_chat_run_result(RunResult result);

}  // namespace morvane::orchestrator
