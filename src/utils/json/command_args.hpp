#pragma once

// Reading the named arguments of a front-end command from its argument object.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json/codec.hpp"

namespace morvane::json {

// "invalid args `{key}` for command `{command}`: {message}"
std::string invalid_args_error(std::string_view key, std::string_view command, std::string_view message);

// "command {command} missing required key {key}"
std::string missing_key_message(std::string_view command, std::string_view key);

// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload_message(std::string_view command, std::string_view key);

// The whole error text of an argument asked of a call that carried raw bytes.
std::string bytes_payload_error(std::string_view key, std::string_view command);

template <class T>
inline constexpr bool is_optional_arg_v = false;
template <class T>
inline constexpr bool is_optional_arg_v<std::optional<T>> = true;

// Reads argument `key` of `command`. Keys that name no argument are never
// looked at. When T is std::optional, an absent key or null reads as absent;
// otherwise an absent key fails. Every failure is already the command's error text.
template <class T>
std::expected<T, std::string> read_arg(const nlohmann::json& args, std::string_view key, std::string_view command) {
  const nlohmann::json* value = nullptr;
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) value = &*it;
  }
  if (!value) {
    if constexpr (is_optional_arg_v<T>) return T{};
    return std::unexpected(invalid_args_error(key, command, missing_key_message(command, key)));
  }
  auto read = from_json_value<T>(*value);
  if (!read) return std::unexpected(invalid_args_error(key, command, read.error()));
  return std::move(*read);
}

}  // namespace morvane::json
