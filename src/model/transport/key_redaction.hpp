#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::model {

inline constexpr std::string_view redacted_key_text = "[redacted]";

// Every text and diagnostic line a model client writes passes here, so that
// the configured API key never leaves in clear, wherever it came from: a
// provider or a gateway on the way may echo it in an error body.
class KeyRedaction {
 public:
  // No key: texts pass unchanged.
  KeyRedaction() = default;
  explicit KeyRedaction(std::string_view api_key);

  std::string operator()(std::string_view text) const;

  template <class T>
  std::expected<T, std::string> operator()(std::expected<T, std::string> result) const {
    if (!result) return std::unexpected((*this)(result.error()));
    return result;
  }

  // log_line with the message redacted.
  void log(std::string_view target, std::string_view message) const;

 private:
  // The key as sent and as it reads inside a JSON string.
  std::vector<std::string> forms_;
};

}  // namespace morvane::model
