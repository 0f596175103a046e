/*
 * Decides whether an address may leave for the system's opener by matching it against a short list
 * of patterns, then taking http addresses apart, because a pattern alone cannot tell where the
 * host ends. Empty text and text with spaces or control characters is refused before matching.
 */
#include "shell/open_scope.hpp"

#include <array>

namespace morvane::shell {

namespace {

// "*" stands for any text, possibly empty.
bool glob_match(std::string_view pattern, std::string_view text) {
  // On a mismatch after a star, the star takes one more character and matching resumes behind it:
  // for "a*c" and "abbc", the star grows from nothing to "bb" before "c" fits.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool has_control_or_space(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

bool url_in_open_scope(std::string_view url) {
  if (url.empty() || has_control_or_space(url)) return false;
  static constexpr std::array<std::string_view, 5> kAllowed = {"https://*", "mailto:*", "http://localhost:*",
                                                               "http://127.0.0.1:*", "http://[::1]:*"};
  for (auto pattern : kAllowed) {
    if (glob_match(pattern, url)) {
      // The http entries stand for a loopback host with a port and nothing else.
      if (url.starts_with("http://")) {
        const auto end = url.find_first_of("/?#", 7);
        const auto authority = url.substr(7, end == std::string_view::npos ? url.size() - 7 : end - 7);
        // The last colon is the port's, since "[::1]:8080" has colons inside the host too.
        const auto colon = authority.rfind(':');
        if (colon == std::string_view::npos) return false;
        const auto host = authority.substr(0, colon);
        const auto port = authority.substr(colon + 1);
        if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return false;
        if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace morvane::shell
