#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace morvane::shell {

// Local images the user picked in this session; the page may show these and
// nothing else through "asset://localhost/<percent-encoded path>".
class AssetAllowlist {
 public:
  // Adds an absolute path exactly as the dialog gave it.
  void allow(std::string path);
  bool allowed(std::string_view path) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> paths_;
};

// The decoded absolute path of an "asset://localhost/..." request path
// ("/%2Fhome%2Fa.png" or "//home/a.png"); nothing when it names no absolute path.
std::optional<std::string> asset_request_path(std::string_view request_path);

// The image type of a file served on the asset scheme, by extension;
// nothing for any other kind of file.
std::optional<std::string> local_image_type(std::string_view path);

}  // namespace morvane::shell
