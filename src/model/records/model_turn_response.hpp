#pragma once

// The decoded model turn, the same for every protocol. It has no JSON form of
// its own; callers that keep parts of it write them in their own forms.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/records/model_content.hpp"

namespace morvane::model {

// A counter a protocol does not report stays absent, never 0.
struct ModelUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> cached_input_tokens;
  std::optional<std::uint64_t> cache_creation_input_tokens;
  std::optional<std::uint64_t> cache_creation_5m_input_tokens;
  std::optional<std::uint64_t> cache_creation_1h_input_tokens;
  std::optional<std::uint64_t> cache_read_input_tokens;
  std::optional<std::uint64_t> total_input_tokens;
  std::optional<std::uint64_t> itpm_input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  std::optional<std::uint64_t> total_tokens;

  friend bool operator==(const ModelUsage&, const ModelUsage&) = default;
};

struct ModelToolCall {
  std::string name;
  std::optional<std::string> call_id;
  std::optional<std::string> thought_signature;  // kept for replay to Gemini
  nlohmann::json arguments;
  // The provider's arguments text was not JSON: `arguments` holds that text
  // as a JSON string, and the engine tells the model so.
  bool arguments_not_json = false;

  friend bool operator==(const ModelToolCall&, const ModelToolCall&) = default;
};

struct ModelTurnResponse {
  std::optional<ModelUsage> usage;
  std::vector<ModelToolCall> tool_calls;
  std::optional<std::string> text;
  std::optional<std::string> reasoning_text;
  std::optional<std::string> response_id;
  // The assistant message for the history: native content of the provider.
  Content message;
};

}  // namespace morvane::model
