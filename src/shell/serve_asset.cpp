/*
 * Answers a page request from the asset table. The request path is normalised into a key with one
 * leading slash, looked up as written, then with two suffixes, and at last replaced by the start
 * page. The key that finally matched, not the requested one, decides the content type, the policy
 * and the path in the response.
 */
#include "shell/serve_asset.hpp"

#include <fmt/format.h>

#include "utils/hex.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace morvane::shell {

namespace {

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  // Only `text` is lowered, so the suffix must be passed in lower case.
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = text[text.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

bool has_png_signature(std::string_view bytes) {
  return bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
}

std::string type_for(const AssetTable& table, const std::string& path, std::string_view bytes) {
  // The bytes outrank the stored type: PNG data under another extension is still sent as
  // image/png.
  if (has_png_signature(bytes)) return "image/png";
  const auto stored = table.content_type(path);
  return stored.empty() ? "application/octet-stream" : std::string(stored);
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit_value(text[i + 1]);
      const int low = hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return decode_utf8_lossy(bytes);
}

std::optional<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path,
                                         const PolicyDirectives& policy) {
  // Just one trailing slash goes, so "/" becomes empty and then "index.html", while "/docs/"
  // becomes "/docs".
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = percent_decode_lossy(request_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  std::string key = "/" + path;
  auto bytes = table.get(key);
  if (!bytes) {
    // "/docs" is tried as "/docs.html" before "/docs/index.html"; the first hit wins and becomes
    // the key.
    for (std::string_view suffix : {std::string_view(".html"), std::string_view("/index.html")}) {
      std::string candidate = key + std::string(suffix);
      log_line("debug", fmt::format("Asset `{}` not found; fallback to {}{}", path, path, suffix));
      bytes = table.get(candidate);
      if (bytes) {
        key = std::move(candidate);
        break;
      }
    }
  }
  if (!bytes) {
    log_line("debug", fmt::format("Asset `{}` not found; fallback to index.html", path));
    key = "/index.html";
    bytes = table.get(key);
    // Nothing is returned only when the table lacks even the start page; other unknown paths get
    // that page instead of an error.
    if (!bytes) return std::nullopt;
  }

  AssetResponse response;
  response.content_type = type_for(table, key, *bytes);
  // Only pages carry a policy, built from the table's script hashes and the hashes of this very
  // page.
  if (ends_with_ci(key, ".html")) {
    const auto page = table.page_hashes(key);
    response.policy = policy_header(policy, table.script_hashes(), PageHashes{page, {}});
  }
  // The key is moved out last because the type and policy lookups above still need it.
  response.path = std::move(key);
  response.bytes = std::move(*bytes);
  return response;
}

}  // namespace morvane::shell
