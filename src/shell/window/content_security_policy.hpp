#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::shell {

// Directive name and its sources, in a fixed order.
using PolicyDirectives = std::vector<std::pair<std::string, std::string>>;

// The policy every page of a release run is served under.
const PolicyDirectives& release_policy();

// The same with the local development servers reachable and eval allowed;
// only a development run (loading from the dev server) uses it.
const PolicyDirectives& development_policy();

// Hashes of one page's own inline scripts and styles.
struct PageHashes {
  std::vector<std::string> scripts;
  std::vector<std::string> styles;
};

// "name sources; name sources; ..." with the script hashes and the page's
// script hashes appended to "script-src" and its style hashes to "style-src".
std::string policy_header(const PolicyDirectives& policy, std::span<const std::string_view> script_hashes,
                          const PageHashes& page = {});

}  // namespace morvane::shell
