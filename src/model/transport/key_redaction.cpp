/*
 * Hides a configured key in texts and log lines behind a fixed marker. The constructor works out
 * the spellings under which the key can appear, and the call operator and log search for exactly
 * those.
 */
#include "model/transport/key_redaction.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "utils/log.hpp"

namespace morvane::model {

namespace {

std::string_view trim_ascii(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

void replace_all(std::string& text, std::string_view form) {
  // The search goes on behind the inserted marker, so a form that is itself part of the marker is
  // not replaced again without end.
  for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + redacted_key_text.size())) {
    text.replace(at, form.size(), redacted_key_text);
  }
}

}  // namespace

KeyRedaction::KeyRedaction(std::string_view api_key) {
  // Surrounding blanks may be dropped on the way; the rest is the secret.
  const std::string_view key = trim_ascii(api_key);
  // An empty form would match at every position, and replace_all would insert markers endlessly.
  if (key.empty()) return;
  forms_.emplace_back(key);
  for (const bool ascii : {false, true}) {
    std::string escaped =
        nlohmann::json(std::string(key)).dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace);
    // Cuts off the quotes dump adds: a"b is dumped as "a\"b" and kept as a\"b.
    escaped = escaped.substr(1, escaped.size() - 2);
    if (std::find(forms_.begin(), forms_.end(), escaped) == forms_.end()) forms_.push_back(std::move(escaped));
  }
}

std::string KeyRedaction::operator()(std::string_view text) const {
  std::string out(text);
  for (const auto& form : forms_) replace_all(out, form);
  return out;
}

void KeyRedaction::log(std::string_view target, std::string_view message) const {
  // Request lines are long; most hold no key and need no copy.
  const bool holds_key =
      std::ranges::any_of(forms_, [&](const std::string& form) { return message.find(form) != std::string_view::npos; });
  if (!holds_key) return log_line(target, message);
  log_line(target, (*this)(message));
}

}  // namespace morvane::model
