// Prints, as one JSON object, the "Content-Security-Policy" header the
// window sends with each page of the embedded front end: {"/index.html":
// "<policy>", ...}. The browser tests serve the built front end under
// exactly these, so that a policy that breaks the page fails them.

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/asset_table_data.hpp"
#include "shell/window/asset_table.hpp"
#include "shell/window/content_security_policy.hpp"
#include "shell/window/serve_asset.hpp"

int main() {
  const morvane::shell::AssetTableData data = morvane::shell::frontend_asset_data();
  const morvane::shell::AssetTable table(data);
  nlohmann::json policies = nlohmann::json::object();
  for (const auto& asset : data.assets) {
    auto response = morvane::shell::serve_asset(table, asset.path, morvane::shell::release_policy());
    if (response && response->path == asset.path && response->policy) policies[response->path] = *response->policy;
  }
  std::printf("%s\n", policies.dump().c_str());
  return policies.empty() ? 1 : 0;
}
