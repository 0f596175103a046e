#pragma once

#include <expected>
#include <string>

#include "net/http_types.hpp"

namespace morvane::net {

// Refuses a header the wire could not carry safely: CR, LF or NUL anywhere in
// a name or value ("invalid header value"), or a name that is not an HTTP
// token ("invalid header name"). The texts never quote the header, which may
// hold a credential.
std::expected<void, std::string> check_headers(const HttpHeaders& headers);

}  // namespace morvane::net
