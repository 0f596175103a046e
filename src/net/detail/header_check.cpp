#include "net/detail/header_check.hpp"

#include "net/http_token.hpp"

#include <string_view>

namespace morvane::net {

namespace {

bool holds_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool is_http_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!is_token_char(c)) return false;
  return true;
}

std::expected<void, std::string> check_headers(const HttpHeaders& headers) {
  for (const auto& header : headers) {
    if (holds_line_break_or_nul(header.name) || holds_line_break_or_nul(header.value)) {
      return std::unexpected(std::string("invalid header value"));
    }
  }
  for (const auto& header : headers) {
    if (!is_http_token(header.name)) return std::unexpected(std::string("invalid header name"));
    for (unsigned char c : header.value) {
      if (c < 0x20 && c != '\t') return std::unexpected(std::string("invalid header value"));
      if (c == 0x7F) return std::unexpected(std::string("invalid header value"));
    }
  }
  return {};
}

}  // namespace morvane::net
