#pragma once

#include <string_view>

namespace morvane::net {

// A non-empty HTTP token (RFC 9110): ASCII letters and digits and
// !#$%&'*+-.^_`|~ — what a header name may hold.
bool is_http_token(std::string_view text);

}  // namespace morvane::net
