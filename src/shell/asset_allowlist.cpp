#include "shell/asset_allowlist.hpp"

#include <array>
#include <utility>

#include "shell/percent_decode.hpp"

namespace morvane::shell {

void AssetAllowlist::allow(std::string path) {
  std::lock_guard lock(mutex_);
  paths_.insert(std::move(path));
}

bool AssetAllowlist::allowed(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return paths_.find(path) != paths_.end();
}

std::optional<std::string> asset_request_path(std::string_view request_path) {
  if (!request_path.starts_with('/')) return std::nullopt;
  request_path.remove_prefix(1);
  auto decoded = percent_decode(request_path, MalformedEscape::refuse);
  if (!decoded) return std::nullopt;
  std::string path = std::move(*decoded);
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
