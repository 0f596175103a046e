#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane::app {

// One request line of the headless shell:
// {"id": <number>, "cmd": "<name>", "args": {...}} (args may be absent or null).
struct HeadlessRequest {
  nlohmann::json id;
  std::string cmd;
  nlohmann::json args = nlohmann::json::object();
};

// A line that is no request: the id when one could be read (else null) and
// why the line was refused.
struct HeadlessRequestError {
  nlohmann::json id;
  std::string message;
};

std::expected<HeadlessRequest, HeadlessRequestError> parse_headless_request(std::string_view line);

}  // namespace morvane::app
