#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/window/asset_table.hpp"
#include "shell/window/content_security_policy.hpp"

namespace morvane::shell {

// What the window gets for one request of the application's origin.
struct AssetResponse {
  std::string path;  // the entry served, with its leading "/"
  std::string bytes;
  std::string content_type;
  // The "Content-Security-Policy" header; pages only.
  std::optional<std::string> policy;
};

// Answers a request path: one trailing "/" removed, percent-decoded, "" is
// "index.html"; a missing path falls back to path + ".html", then
// path + "/index.html", then "/index.html" (each with a debug line). A page
// carries the policy with the table's script hashes. Nothing when even the
// entry page is missing.
std::optional<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path,
                                         const PolicyDirectives& policy);

}  // namespace morvane::shell
