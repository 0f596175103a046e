/*
 * Finds the top-level members of a compact JSON object by scanning its text, and splices in a new
 * member without building a tree. The object scan steps from key to value using the string and
 * value scanners, which return the position just past what they read. Insertion runs that scan
 * first, then copies the text around one chosen offset.
 */
#include "utils/json/compact_members.hpp"

namespace morvane::json {
namespace {

constexpr std::size_t npos = std::string_view::npos;

}  // namespace

// The closing quote is the first one after an even run of backslashes:
// quotes are looked for, not every byte read.
std::size_t compact_string_end(std::string_view text, std::size_t at) {
  // In "a\"b" the quote at 3 follows one backslash and is skipped; the one at 5 follows none, so
  // the result is 6.
  for (std::size_t from = at + 1;;) {
    const std::size_t quote = text.find('"', from);
    if (quote == npos) return quote;
    std::size_t slashes = 0;
    while (quote - slashes > at + 1 && text[quote - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
}

std::size_t compact_value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return npos;
  if (text[at] == '"') return compact_string_end(text, at);
  std::size_t depth = 0;
  for (std::size_t i = at; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      i = compact_string_end(text, i);
      if (i == npos) return npos;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // A closing bracket at depth zero belongs to the enclosing container, so it ends a scalar
      // and isn't consumed.
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (c == ',' && depth == 0) {
      return i;
    }
    ++i;
  }
  return depth == 0 ? text.size() : npos;
}

std::optional<std::vector<CompactMember>> compact_object_members(std::string_view text) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::nullopt;
  std::vector<CompactMember> members;
  std::size_t at = 1;
  if (text[at] == '}') return at + 1 == text.size() ? std::optional(members) : std::nullopt;
  for (;;) {
    if (text[at] != '"') return std::nullopt;
    const std::size_t key_end = compact_string_end(text, at);
    if (key_end == npos || key_end >= text.size() || text[key_end] != ':') return std::nullopt;
    const std::size_t value_end = compact_value_end(text, key_end + 1);
    if (value_end == npos || value_end == key_end + 1 || value_end >= text.size()) return std::nullopt;
    // The views point into `text`, which must outlive the members.
    members.push_back({text.substr(at + 1, key_end - at - 2), at, value_end});
    if (text[value_end] == '}') return value_end + 1 == text.size() ? std::optional(members) : std::nullopt;
    if (text[value_end] != ',') return std::nullopt;
    at = value_end + 1;
    if (at >= text.size()) return std::nullopt;
  }
}

std::optional<std::string> compact_object_with_member(std::string_view text, std::string_view key,
                                                      std::string_view value_text) {
  const auto members = compact_object_members(text);
  if (!members || key.find('\\') != npos) return std::nullopt;
  std::size_t insert_at = text.size() - 1;
  bool last = true;
  // The loop goes on after the place is found, because a later key may still be a duplicate or
  // hold an escape.
  for (const CompactMember& member : *members) {
    if (member.key.find('\\') != npos || member.key == key) return std::nullopt;
    // Adding b to {"a":1,"c":2} stops at c, whose quote is at 7, so the new member and a trailing
    // comma go in there. With no larger key, it goes before the final brace with a leading comma
    // instead.
    if (last && member.key > key) {
      insert_at = member.begin;
      last = false;
    }
  }
  std::string out;
  out.reserve(text.size() + key.size() + value_text.size() + 4);
  out.append(text.substr(0, insert_at));
  if (last && !members->empty()) out += ',';
  out += '"';
  out.append(key);
  out += "\":";
  out.append(value_text);
  if (!last) out += ',';
  out.append(text.substr(insert_at));
  return out;
}

}  // namespace morvane::json
