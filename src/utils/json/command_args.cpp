/*
 * Builds the error texts for command arguments that can't be read. The bytes-payload case nests
 * one builder in another, so its command and key each appear twice in the final text.
 */
#include "utils/json/command_args.hpp"

#include <fmt/format.h>

namespace morvane::json {

std::string invalid_args_error(std::string_view key, std::string_view command, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

std::string missing_key_message(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_message(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

// The parameter order differs between the builders: key comes first here and in
// invalid_args_error, command first in the message functions. All are string views, so a swap
// compiles unnoticed.
std::string bytes_payload_error(std::string_view key, std::string_view command) {
  return invalid_args_error(key, command, bytes_payload_message(command, key));
}

}  // namespace morvane::json
