/*
 * Turns a raw model request error into one sentence for the user. model_failure_sentence strips
 * leading reason codes and repeated labels, then looks for the form "label request failed with
 * HTTP status: body". When it fits, the sentence is rebuilt from the label, the status words and
 * whatever provider_error_message can draw from the body; otherwise the stripped text is returned
 * as it is. The helpers return views into the caller's text, so that text must outlive them.
 */
#include "model/transport/failure_sentence.hpp"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/text.hpp"

namespace morvane::model {
namespace {

// The order is the priority, both within one object and in the scan of a cut body.
constexpr std::array kMessageKeys{"message", "error_description", "detail", "error"};
constexpr std::string_view kRequestFailed = " request failed";
constexpr std::string_view kWithHttp = " with HTTP ";

// Capitals, digits and spaces are left out, so a label such as "Gateway" is not taken for a reason
// code.
bool lower_letter(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

// "service.unavailable: ", "context.recoverable: " and the like.
std::size_t reason_code_length(std::string_view text) {
  std::size_t at = 0;
  int dots = 0;
  while (at < text.size()) {
    const std::size_t word = at;
    while (at < text.size() && lower_letter(text[at])) ++at;
    if (at == word) return 0;
    if (at < text.size() && text[at] == '.') {
      ++dots;
      ++at;
      continue;
    }
    break;
  }
  // At least one dot is required, so "error: x" is kept, while "service.unavailable: x" gives 21,
  // the length up to the "x".
  if (dots == 0 || at >= text.size() || text[at] != ':') return 0;
  ++at;
  while (at < text.size() && text[at] == ' ') ++at;
  return at;
}

std::string_view without_reason_codes(std::string_view text) {
  while (const std::size_t n = reason_code_length(text)) text.remove_prefix(n);
  return text;
}

// The object's own keys are tried before its nested objects. In {"error":{"message":"x"}} the
// "error" member is no text, so the search goes one level down and finds "x". Arrays are not
// entered, and the depth limit bounds the recursion to five levels.
std::optional<std::string> message_in(const nlohmann::json& value, int depth) {
  if (depth > 4 || !value.is_object()) return std::nullopt;
  for (const char* key : kMessageKeys) {
    const auto found = value.find(key);
    if (found != value.end() && found->is_string()) {
      std::string text(trim_unicode_whitespace(found->get_ref<const std::string&>()));
      if (!text.empty()) return text;
    }
  }
  for (const auto& [key, nested] : value.items())
    if (auto text = message_in(nested, depth + 1)) return text;
  return std::nullopt;
}

// The first `"message": "..."` read as a JSON string, for a body the
// transport cut before its end.
std::optional<std::string> scanned_message(std::string_view body) {
  // A "message" anywhere in the body is preferred to a "detail" that stands before it.
  for (const char* key : kMessageKeys) {
    const std::string quoted = fmt::format("\"{}\"", key);
    for (std::size_t at = body.find(quoted); at != std::string_view::npos; at = body.find(quoted, at + 1)) {
      std::size_t open = at + quoted.size();
      while (open < body.size() && (body[open] == ' ' || body[open] == ':')) ++open;
      if (open >= body.size() || body[open] != '"') continue;
      // A backslash skips the character after it, so an escaped quote does not end the string. The
      // jump can land past the end, which the check below covers.
      std::size_t close = open + 1;
      while (close < body.size() && body[close] != '"') close += body[close] == '\\' ? 2 : 1;
      if (close >= body.size()) continue;
      // Parsed with its quotes so that escapes are decoded; a malformed string gives a discarded
      // value, not an exception, and the search goes on.
      auto text = nlohmann::json::parse(body.substr(open, close - open + 1), nullptr, false);
      if (!text.is_string()) continue;
      std::string message(trim_unicode_whitespace(text.get_ref<const std::string&>()));
      if (!message.empty()) return message;
    }
  }
  return std::nullopt;
}

std::string_view status_words(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 529: return "Overloaded";
    // Empty makes the caller write "answered HTTP" and the bare number.
    default: return "";
  }
}

// "<label> request failed: <label> ..." says the label once.
std::string_view without_repeated_prefix(std::string_view text) {
  // "X request failed: X request failed with HTTP 500" loses its first "X request failed: " and
  // then stops, as the next phrase is not followed by ": ". Each pass shortens the text, so the
  // loop ends.
  for (;;) {
    const std::size_t failed = text.find(kRequestFailed);
    if (failed == std::string_view::npos || failed == 0) return text;
    const std::size_t colon = failed + kRequestFailed.size();
    if (colon + 2 > text.size() || text.substr(colon, 2) != ": ") return text;
    std::string_view label = text.substr(0, failed);
    // The outer label may say "streaming" where the inner one does not; without this the two would
    // not match.
    if (label.ends_with(" streaming")) label.remove_suffix(std::string_view(" streaming").size());
    const std::string_view rest = text.substr(colon + 2);
    if (!rest.starts_with(label)) return text;
    text = rest;
  }
}

}  // namespace

// Tries the JSON between the first "{" and the last "}", then a scan for a single message string,
// then the body as plain text. An empty result means that nothing readable was found.
std::string provider_error_message(std::string_view body) {
  const std::size_t open = body.find('{');
  const std::size_t close = body.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    auto parsed = nlohmann::json::parse(body.substr(open, close - open + 1), nullptr, false);
    // Text that failed to parse is a discarded value, which message_in treats as no object.
    if (auto message = message_in(parsed, 0)) return *message;
  }
  if (auto message = scanned_message(body)) return *message;
  const std::string_view plain = trim_unicode_whitespace(body);
  // A plain-text body is the provider's words; markup or cut JSON is not.
  if (!plain.empty() && plain.find_first_of("{}<>[]") == std::string_view::npos) return std::string(plain);
  return {};
}

std::string model_failure_sentence(std::string_view error) {
  std::string_view text = without_repeated_prefix(without_reason_codes(trim_unicode_whitespace(error)));
  const std::size_t failed = text.find(kRequestFailed);
  const std::size_t http = text.find(kWithHttp);
  // The status has to come after the failure phrase; any other text is returned without a rewrite.
  if (failed == std::string_view::npos || http == std::string_view::npos || http < failed) return std::string(text);
  std::size_t digits = http + kWithHttp.size();
  int status = 0;
  // Stops once four digits are read, so a long run of digits cannot overflow the int; 1234 is then
  // refused by the range check.
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && status < 1000)
    status = status * 10 + (text[digits++] - '0');
  if (status < 100 || status > 999) return std::string(text);
  std::string_view label = text.substr(0, failed);
  if (label.ends_with(" streaming")) label.remove_suffix(std::string_view(" streaming").size());
  if (label.empty()) label = "The model provider";
  // "X request failed with HTTP 429: slow down" leaves ": slow down" here and ends as "X answered
  // 429 Too Many Requests: slow down".
  std::string_view body = text.substr(digits);
  if (body.starts_with(":")) body.remove_prefix(1);
  const std::string message = provider_error_message(body);
  const std::string_view words = status_words(status);
  const std::string answered =
      words.empty() ? fmt::format("{} answered HTTP {}", label, status) : fmt::format("{} answered {} {}", label, status, words);
  if (message.empty()) return answered + ".";
  return fmt::format("{}: {}", answered, message);
}

}  // namespace morvane::model
