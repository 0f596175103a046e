#pragma once

#include <chrono>

#include "net/http_types.hpp"

namespace morvane::web {

inline constexpr const char* kWebUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36 "
    "Morvane/1.0";

// A request as the web tools send it: their User-Agent, redirects off,
// 10 s to connect and 20 s in all.
inline net::HttpRequest web_request(std::string method, std::string url) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.push_back({"User-Agent", kWebUserAgent});
  request.follow_redirects = false;
  request.connect_timeout = std::chrono::seconds(10);
  request.total_timeout = std::chrono::seconds(20);
  return request;
}

}  // namespace morvane::web
