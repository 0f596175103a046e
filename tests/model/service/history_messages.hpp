/*
 * Supplies pseudo-random conversation history and the fixed request in front of it, for comparing
 * token estimates. The generator passed in is the one source of variation; it is advanced by plain
 * draws and remainders, so the same seed and call order rebuild the same history.
 */
#pragma once

// Varied history messages of an OpenAI Responses conversation, and the
// request they follow.

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/records/model_content.hpp"
#include "model/records/model_turn_request.hpp"
#include "input_tokens_test_support.hpp"

namespace morvane::model::test {

// Texts with what the writer escapes, multi-byte characters and lengths that
// land on every remainder of three.
inline std::string text_of(std::mt19937& random) {
  static const std::vector<std::string> pieces = {"a",  "read ", "\"quoted\"", "back\\slash", "line\n", "tab\t",
                                                  "é",  "€",     "\x01",       "</checkpoint>", "{\"k\":1}"};
  std::string text;
  // The length is drawn once, from 0 to 11 pieces, so empty text occurs too.
  for (std::size_t n = random() % 12; n > 0; --n) text += pieces[random() % pieces.size()];
  return text;
}

// The caller passes a different n for each message to keep call ids apart. Tool results take two
// of the five outcomes, once with text output and once with a nested object.
inline Content message_of(std::mt19937& random, int n) {
  const std::string id = "call-" + std::to_string(n);
  switch (random() % 5) {
    case 0:
      return TextContent{ModelMessageRole::User, text_of(random), {}};
    case 1:
      return TextContent{ModelMessageRole::Assistant, text_of(random), {}};
    case 2: {
      nlohmann::json items = nlohmann::json::array();
      // One to three calls share a message, numbered downwards: n of 4 with two calls gives
      // call-4-2, then call-4-1.
      for (std::size_t k = 1 + random() % 3; k > 0; --k) {
        // The arguments are JSON dumped into a string, so their quotes and backslashes are escaped
        // a second time in the request body.
        items.push_back(nlohmann::json{{"type", "function_call"},
                             {"call_id", id + "-" + std::to_string(k)},
                             {"name", "file_read"},
                             {"arguments", nlohmann::json{{"path", text_of(random)}}.dump()}});
      }
      return NativeContent{ModelMessageRole::OpenAi, std::move(items), {}};
    }
    case 3:
      return ToolResultContent{ModelToolResult{id, "file_read", random() % 2 == 0, nlohmann::json(text_of(random)), {}}};
    default:
      return ToolResultContent{
          ModelToolResult{id, "file_read", false, nlohmann::json{{"lines", nlohmann::json::array({1, 2.5, nullptr, text_of(random)})}}, {}}};
  }
}

inline settings::SettingsSnapshot responses_endpoint() {
  return snapshot_with(endpoint_record("openai", "openai_responses", "gpt-test", R"({"countInputTokens":false})"));
}

// With with_pinned set, one user message already stands before the history; without it, the
// history starts an empty message list.
inline ModelTurnRequest fixed_request(bool with_pinned) {
  ModelTurnRequest request;
  request.instructions = "Work through the plan.";
  request.tools.push_back(ModelToolDefinition{"file_read", "Reads a file.",
                                              nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}},
                                              false});
  request.tool_choice = ModelToolChoice::Auto;
  if (with_pinned) request.messages.push_back(TextContent{ModelMessageRole::User, "Please go on.", {}});
  return request;
}

}  // namespace morvane::model::test
