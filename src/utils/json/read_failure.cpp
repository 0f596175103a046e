/*
 * Words the failures that the JSON readers report. The functions build text from a Node or a name,
 * apart from describe_null_as_unit, which edits a finished message in place. describe_found names
 * the value that was met and invalid_type sets it beside what was expected, while list_names words
 * the choices for unknown keys and variants. A position stays apart from the message until text()
 * joins the two.
 */
#include "utils/json/read_failure.hpp"

#include <fmt/format.h>

#include "utils/json/text_writer.hpp"

namespace morvane::json {

std::string ReadFailure::text() const {
  if (!has_pos) return message;
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

std::string describe_found(const Node& node) {
  switch (node.kind) {
    case Node::Kind::null: return "null";
    case Node::Kind::boolean: return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::unsigned_int: return fmt::format("integer `{}`", node.u);
    case Node::Kind::signed_int: return fmt::format("integer `{}`", node.i);
    case Node::Kind::floating: return fmt::format("floating point `{}`", format_double(node.d));
    case Node::Kind::string: {
      std::string out = "string ";
      append_escaped(out, node.s);
      return out;
    }
    case Node::Kind::array: return "sequence";
    case Node::Kind::object: return "map";
  }
  return "null";
}

// An empty list would give a bare "one of ", so unknown_field and unknown_variant handle that case
// before they call this.
std::string list_names(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string invalid_type(const Node& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_found(found), expected);
}

// Only a found string carries text that may have to stay out of the message; other kinds are
// described in full by invalid_type.
std::string invalid_type_unquoted(const Node& found, std::string_view expected) {
  if (found.kind != Node::Kind::string) return invalid_type(found, expected);
  return fmt::format("invalid type: string, expected {}", expected);
}

void describe_null_as_unit(ReadFailure& failure) {
  constexpr std::string_view found_null = "invalid type: null, ";
  // The cut of 2 leaves the ", " standing: "invalid type: null, expected X" loses its first 18
  // characters and becomes "invalid type: unit value, expected X". Messages with another start
  // stay as they are.
  if (failure.message.starts_with(found_null))
    failure.message.replace(0, found_null.size() - 2, "invalid type: unit value");
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, list_names(expected));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, list_names(expected));
}

std::string struct_with_elements(std::string_view struct_text, std::size_t count) {
  return fmt::format("{} with {} element{}", struct_text, count, count == 1 ? "" : "s");
}

}  // namespace morvane::json

namespace morvane::json {

// Takes a pointer and a count so that enum_from_text in record.hpp can call it without that header
// including <span> or read_failure.hpp.
std::string unknown_variant_text(std::string_view name, const std::string_view* texts, std::size_t count) {
  return unknown_variant(name, std::span<const std::string_view>(texts, count));
}

}  // namespace morvane::json
