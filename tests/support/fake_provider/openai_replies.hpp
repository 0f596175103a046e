#pragma once

// Replies of the OpenAI Responses protocol as the fake provider serves them:
// the response object with text and/or function calls, and its usage.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

}  // namespace morvane::testing
