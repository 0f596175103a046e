#pragma once

#include <span>
#include <string>
#include <string_view>

#include "utils/json/node.hpp"

namespace morvane::json {

// The first failure of a reader: its message and, when reading JSON text,
// the position where it was found.
struct ReadFailure {
  std::string message;
  TextPos pos;
  bool has_pos = false;

  // "{message} at line {} column {}" when a position is known, else the message.
  std::string text() const;
};

// What a value found in the input is called in failure texts:
// null, boolean `true`, integer `7`, floating point `1.5`, string "abc", sequence, map.
std::string describe_found(const Node& node);

// `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string list_names(std::span<const std::string_view> names);

std::string invalid_type(const Node& found, std::string_view expected);
// The same, with a found string named "string" without its text.
std::string invalid_type_unquoted(const Node& found, std::string_view expected);
// Rewrites an invalid-type failure that found null to name it "unit value".
void describe_null_as_unit(ReadFailure& failure);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);

// "struct {name} with {n} elements" ("element" for one).
std::string struct_with_elements(std::string_view struct_text, std::size_t count);

}  // namespace morvane::json
