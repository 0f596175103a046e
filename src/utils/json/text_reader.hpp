#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "utils/json/node.hpp"
#include "utils/json/read_failure.hpp"

namespace morvane::json {

// Deepest nesting of arrays and objects that JSON text may have.
inline constexpr int max_nesting_depth = 127;

// Parses one complete JSON text (UTF-8) into a node tree that keeps key order,
// repeated keys and positions. Anything but white space after the value fails
// with "trailing characters".
std::expected<Node, ReadFailure> parse_node(std::string_view text);

// The same tree from an in-memory value: keys in its (ascending byte) order, no
// positions. Values nested deeper than JSON text may be are refused with
// "recursion limit exceeded", as in text.
std::expected<Node, ReadFailure> node_from_value(const nlohmann::json& value);

// An in-memory value from a node; a repeated key keeps its last value.
nlohmann::json node_to_value(const Node& node);
// The same, taking the node's texts instead of copying them (large replies).
nlohmann::json node_to_value(Node&& node);

// Parses JSON text into an in-memory value; failures carry their position.
std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text);

}  // namespace morvane::json
