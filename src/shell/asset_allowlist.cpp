/*
 * Decides which local image a page request may name. `asset_request_path` turns the request into a
 * file path, `allowed` looks that path up among the picked ones, and `local_image_type` gives its
 * content type. The path comparison is exact, byte by byte.
 */
#include "shell/asset_allowlist.hpp"

#include <array>
#include <utility>

#include "utils/hex.hpp"

namespace morvane::shell {

void AssetAllowlist::allow(std::string path) {
  std::lock_guard lock(mutex_);
  paths_.insert(std::move(path));
}

bool AssetAllowlist::allowed(std::string_view path) const {
  std::lock_guard lock(mutex_);
  // The set's transparent `std::less<>` allows this lookup without building a `std::string`.
  return paths_.find(path) != paths_.end();
}

std::optional<std::string> asset_request_path(std::string_view request_path) {
  if (!request_path.starts_with('/')) return std::nullopt;
  request_path.remove_prefix(1);
  std::string path;
  for (std::size_t i = 0; i < request_path.size(); ++i) {
    if (request_path[i] == '%') {
      // Two digits must follow: a trailing `%2` is refused, while `%2F` gives 2 * 16 + 15 = 47, a
      // `/`.
      if (i + 2 >= request_path.size()) return std::nullopt;
      const int high = hex_digit_value(request_path[i + 1]);
      const int low = hex_digit_value(request_path[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      path.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      path.push_back(request_path[i]);
    }
  }
  // Checked after decoding, since `%2F` and `%00` only become a slash and a NUL there. A NUL would
  // cut the path short in C file calls.
  if (!path.starts_with('/') || path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::optional<std::string> local_image_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes{{
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".bmp", "image/bmp"},
      {".ico", "image/x-icon"},
      {".avif", "image/avif"},
  }};
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder, so `/a.b/c` has no extension.
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return std::nullopt;
  std::string ext(path.substr(dot));
  for (auto& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return std::string(type);
  }
  return std::nullopt;
}

}  // namespace morvane::shell
