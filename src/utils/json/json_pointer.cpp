/*
 * Walks a JSON tree one pointer token at a time, returning a pointer into the caller's tree rather
 * than a copy. Each token is unescaped, then used as a member name or an array index depending on
 * the current value.
 */
#include "utils/json/json_pointer.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace morvane::json {
namespace {

// "~1" is "/", "~0" is "~"; any other "~" makes the token invalid.
std::optional<std::string> unescape(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out.push_back(token[i]);
      continue;
    }
    if (i + 1 >= token.size()) return std::nullopt;
    if (token[i + 1] == '0') out.push_back('~');
    else if (token[i + 1] == '1') out.push_back('/');
    else return std::nullopt;
    // Skipping the escape's second character keeps it from being read again: "~01" gives "~1", not
    // "/".
    ++i;
  }
  return out;
}

std::optional<std::size_t> array_index(std::string_view token) {
  // Eighteen digits stay below 2^64, so the sum below can't overflow a 64-bit size_t.
  if (token.empty() || token.size() > 18) return std::nullopt;
  if (token.size() > 1 && token[0] == '0') return std::nullopt;
  std::size_t index = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  return index;
}

}  // namespace

const nlohmann::json* select_json_pointer(const nlohmann::json& value, std::string_view pointer) {
  if (pointer.empty()) return &value;
  if (pointer.front() != '/') return nullptr;
  const nlohmann::json* current = &value;
  std::string_view rest = pointer.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    // Splitting comes before unescaping, so "/a~1b" is one token naming the member "a/b". Without
    // a further slash, substr takes all that remains.
    const auto token = unescape(rest.substr(0, slash));
    if (!token) return nullptr;
    if (current->is_object()) {
      const auto member = current->find(*token);
      if (member == current->end()) return nullptr;
      current = &*member;
    } else if (current->is_array()) {
      const auto index = array_index(*token);
      if (!index || *index >= current->size()) return nullptr;
      current = &(*current)[*index];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return current;
    rest = rest.substr(slash + 1);
  }
}

}  // namespace morvane::json
