#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane::app {

// One request line of the headless shell:
// {"id": <number>, "cmd": "<name>", "args": {...}} (args may be absent or null).
struct HeadlessRequest {
  // The id's JSON text exactly as it was sent ("18446744073709551616",
  // "-0", "1.50"), so that the answer carries the very same id.
  std::string id;
  std::string cmd;
  nlohmann::json args = nlohmann::json::object();
};

// A line that is no request: the id's text when one could be read (else
// "null") and why the line was refused.
struct HeadlessRequestError {
  std::string id = "null";
  std::string message;
};

// Reads one request line. The values it builds may take at most a few times
// the line's size (see kParsedBytesPerLineByte); a line of many tiny values
// beyond that is refused rather than held.
std::expected<HeadlessRequest, HeadlessRequestError> parse_headless_request(std::string_view line);

// The id's text of a request whose line is only known from its start (a line
// too long to hold): found when the start is a well-formed beginning of a
// request object with one number "id" member; else "null".
std::string read_headless_request_id(std::string_view start);

// Memory that the values of one request may take: this many bytes per byte of
// its line, plus kParsedBytesAllowance.
inline constexpr std::size_t kParsedBytesPerLineByte = 4;
inline constexpr std::size_t kParsedBytesAllowance = 1 << 20;

}  // namespace morvane::app
