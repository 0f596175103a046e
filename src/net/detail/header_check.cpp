/*
 * Checks header names and values before they are sent. Names are looked up in a table of token
 * characters built at compile time, values are tested for control characters.
 */
#include "net/detail/header_check.hpp"

#include "net/http_token.hpp"

#include <array>
#include <string_view>

namespace morvane::net {

namespace {

// A plain loop: find_first_of searches its set once per byte of the text.
bool holds_line_break_or_nul(std::string_view text) {
  for (const char c : text)
    if (c == '\r' || c == '\n' || c == '\0') return true;
  return false;
}

// A table: every header name of every request is checked byte by byte.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  // Sets both cases in one step: 'b' also marks 'B'.
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// The unsigned type turns bytes from 0x80 into indexes 128 to 255, which the table leaves false; a
// signed char could index below zero.
bool is_token_char(unsigned char c) { return kTokenChars[c]; }

}  // namespace

bool is_http_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!is_token_char(c)) return false;
  return true;
}

std::expected<void, std::string> check_headers(const HttpHeaders& headers) {
  for (const auto& header : headers) {
    // This pass covers all headers before names are checked, so a line break in a name is reported
    // as an invalid value.
    if (holds_line_break_or_nul(header.name) || holds_line_break_or_nul(header.value)) {
      return std::unexpected(std::string("invalid header value"));
    }
  }
  for (const auto& header : headers) {
    if (!is_http_token(header.name)) return std::unexpected(std::string("invalid header name"));
    for (unsigned char c : header.value) {
      // Tab is the one control character allowed; bytes from 0x80 pass.
      if (c < 0x20 && c != '\t') return std::unexpected(std::string("invalid header value"));
      if (c == 0x7F) return std::unexpected(std::string("invalid header value"));
    }
  }
  return {};
}

}  // namespace morvane::net
