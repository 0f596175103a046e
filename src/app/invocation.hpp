#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvane::app {

// The one answer to a front-end call: ok with the value, or a failure, each
// as one compact JSON text (a failure is usually a JSON string).
struct Answer {
  bool ok = false;
  std::string json;

  bool operator==(const Answer&) const = default;
};

// Takes the answer of one call; called exactly once.
using Responder = std::move_only_function<void(Answer)>;

// The raw byte body a call may carry instead of named arguments.
using BytesPayload = std::vector<std::uint8_t>;

// Named arguments (a JSON object) or a raw byte body.
using Payload = std::variant<nlohmann::json, BytesPayload>;

// One call of the page: the command name, its payload and its responder.
struct Invocation {
  std::string command;
  Payload payload = nlohmann::json::object();
  Responder responder;
};

// A successful answer from an already written JSON value.
Answer ok_answer(std::string value_json);

// A failure answer holding `text` as a JSON string.
Answer error_answer(std::string_view text);

// "Command {} not found".
std::string command_not_found_text(std::string_view command);

}  // namespace morvane::app
