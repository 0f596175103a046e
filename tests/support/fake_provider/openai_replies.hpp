#pragma once

// Replies of the OpenAI Responses protocol as the fake provider serves them:
// the response object with text and/or function calls, and its usage; a
// function call item; a text answer streamed in pieces.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_provider_server.hpp"

namespace morvane::testing {

inline nlohmann::json responses_reply(std::optional<std::string> text, const std::vector<nlohmann::json>& calls = {},
                                      nlohmann::json usage = {{"input_tokens", 10}, {"output_tokens", 2}}) {
  nlohmann::json output = nlohmann::json::array();
  for (const auto& call : calls) output.push_back(call);
  if (text)
    output.push_back({{"type", "message"},
                      {"id", "msg_1"},
                      {"role", "assistant"},
                      {"status", "completed"},
                      {"content", {{{"type", "output_text"}, {"text", *text}, {"annotations", nlohmann::json::array()}}}}});
  return {{"id", "resp_1"}, {"object", "response"}, {"status", "completed"}, {"output", output}, {"usage", usage}};
}

inline nlohmann::json function_call(const std::string& call_id, const std::string& name, const nlohmann::json& args) {
  return {{"type", "function_call"}, {"id", "fc_" + call_id}, {"call_id", call_id}, {"name", name},
          {"arguments", args.dump()}, {"status", "completed"}};
}

// A call of the chat's one tool entry for the capability, as a model makes it.
inline nlohmann::json invoke_tool_call(const std::string& call_id, const std::string& capability_id,
                                       const nlohmann::json& arguments) {
  return function_call(call_id, "invoke_tool", {{"capabilityId", capability_id}, {"arguments", arguments}});
}

// The events of a text answer streamed in pieces: a delta each, then the
// completed response with the whole text.
inline std::vector<SseOut> responses_text_stream(const std::vector<std::string>& pieces) {
  std::vector<SseOut> events;
  std::string whole;
  for (const auto& piece : pieces) {
    whole += piece;
    events.push_back(
        {nlohmann::json({{"type", "response.output_text.delta"}, {"item_id", "msg_1"}, {"delta", piece}}).dump()});
  }
  events.push_back({nlohmann::json({{"type", "response.completed"}, {"response", responses_reply(whole)}}).dump()});
  return events;
}

}  // namespace morvane::testing
