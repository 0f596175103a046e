#include "app/headless_request.hpp"

#include <set>
#include <string_view>

#include <fmt/format.h>

#include "utils/json/text_reader.hpp"

namespace morvane::app {

namespace {

std::unexpected<HeadlessRequestError> refuse(nlohmann::json id, std::string_view reason) {
  return std::unexpected(HeadlessRequestError{std::move(id), fmt::format("Invalid request: {}", reason)});
}

// A repeated key would make the request ambiguous (which id, which argument).
const std::string* find_repeated_key(const json::Node& node, json::TextPos& where) {
  if (node.kind == json::Node::Kind::object) {
    std::set<std::string_view> seen;
    for (std::size_t k = 0; k < node.keys.size(); ++k) {
      if (!seen.insert(node.keys[k]).second) {
        where = node.key_end[k];
        return &node.keys[k];
      }
    }
  }
  for (const auto& item : node.items) {
    if (const auto* repeated = find_repeated_key(item, where)) return repeated;
  }
  return nullptr;
}

}  // namespace

std::expected<HeadlessRequest, HeadlessRequestError> parse_headless_request(std::string_view line) {
  auto tree = json::parse_node(line);
  if (!tree) return refuse(nullptr, tree.error().text());
  json::TextPos where;
  if (const auto* repeated = find_repeated_key(*tree, where)) {
    return refuse(nullptr, fmt::format("duplicate key `{}` at line {} column {}", *repeated, where.line, where.column));
  }
  nlohmann::json parsed = json::node_to_value(*tree);
  if (!parsed.is_object()) return refuse(nullptr, "expected a JSON object");

  nlohmann::json id = nullptr;
  if (auto it = parsed.find("id"); it != parsed.end() && it->is_number()) id = *it;
  if (id.is_null()) return refuse(nullptr, "`id` must be a number");

  auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string()) return refuse(id, "`cmd` must be a string");

  HeadlessRequest request;
  request.id = std::move(id);
  request.cmd = cmd->get<std::string>();
  if (auto args = parsed.find("args"); args != parsed.end() && !args->is_null()) {
    if (!args->is_object()) return refuse(request.id, "`args` must be an object");
    request.args = std::move(*args);
  }
  return request;
}

}  // namespace morvane::app
