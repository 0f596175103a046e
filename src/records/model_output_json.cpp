/*
 * Reads a JSON value out of a model's reply by trying ever looser readings and returning the first
 * that parses. The order is the trimmed and unfenced text, the same with its escapes repaired, the
 * part from the first brace or bracket, and that part repaired. Well-formed JSON is thus never
 * altered by the repair.
 */
#include "records/model_output_json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/json/text_reader.hpp"
#include "utils/text.hpp"

namespace morvane::records {
namespace {

constexpr std::string_view fence = "```";

// The body of a fenced block, or the candidate unchanged when it is not one.
std::string_view strip_code_fence(std::string_view candidate) {
  if (candidate.size() < fence.size() || !candidate.starts_with(fence)) return candidate;
  std::string_view rest = candidate;
  while (rest.starts_with(fence)) rest.remove_prefix(fence.size());
  // The rest of the opening line, such as a language name, is dropped with the fence: a first line
  // of ```json leaves the body starting on the next line.
  const auto line_end = rest.find('\n');
  if (line_end == std::string_view::npos) return candidate;
  const std::string_view body = rest.substr(line_end + 1);
  // Without a closing fence the candidate is returned whole; the search for an opening brace can
  // still find the value in it.
  if (body.size() < fence.size() || !candidate.ends_with(fence)) return candidate;
  return trim_unicode_whitespace(body.substr(0, body.size() - fence.size()));
}

}  // namespace

std::optional<std::string> repair_json_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  bool in_string = false;
  bool after_backslash = false;
  bool changed = false;
  for (const char c : text) {
    if (!in_string) {
      if (c == '"') in_string = true;
    } else if (after_backslash) {
      after_backslash = false;
      if (std::string_view("\"/\\bfnrtu").find(c) == std::string_view::npos) {
        out.push_back('\\');
        changed = true;
      }
    } else if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      after_backslash = true;
    }
    out.push_back(c);
  }
  if (!changed) return std::nullopt;
  return out;
}

std::expected<nlohmann::json, std::string> parse_model_output_json(std::string_view text, std::string_view label) {
  const std::string_view candidate = strip_code_fence(trim_unicode_whitespace(text));
  auto first = json::parse_json_text(candidate);
  if (first) return first;
  // Reports the first error, whichever attempt came last, since its position refers to the text
  // before any repair.
  const auto failed = [&] { return std::unexpected(fmt::format("Invalid {} JSON: {}", label, first.error())); };

  if (auto repaired = repair_json_escapes(candidate)) {
    if (auto value = json::parse_json_text(*repaired)) return value;
  }
  // Only objects and arrays can be found after prose; a bare number or string there is not looked
  // for.
  const auto opening = candidate.find_first_of("{[");
  if (opening == std::string_view::npos) return failed();
  const std::string_view tail = candidate.substr(opening);
  if (auto value = json::parse_json_text(tail)) return value;
  // The repair runs again on the tail because a stray quote in the prose would have left the first
  // scan wrong about what lies inside a string.
  const auto repaired_tail = repair_json_escapes(tail);
  if (!repaired_tail) return failed();
  if (auto value = json::parse_json_text(*repaired_tail)) return value;
  return failed();
}

}  // namespace morvane::records
