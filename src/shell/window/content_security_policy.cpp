/*
 * Holds the release and development content security policies as directive lists and renders one
 * as header text. Both lists come from make_policy and differ only in their connect-src and
 * script-src values; policy_header joins a list and adds hashes for one page.
 */
#include "shell/window/content_security_policy.hpp"

#include "shell/app_config.hpp"

namespace morvane::shell {

namespace {

// Carries no leading space, so the text in front of it must end with one.
std::string outside_origins() {
  return std::string(kServiceOriginHttps) + " " + std::string(kServiceOriginWss) + " " +
         std::string(kCompanionSiteOrigin);
}

PolicyDirectives make_policy(std::string connect_src, std::string script_src) {
  return {
      {"base-uri", "'self'"},
      {"connect-src", std::move(connect_src)},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"form-action", "'self'"},
      {"frame-ancestors", "'none'"},
      {"img-src", "'self' asset: http://asset.localhost https://asset.localhost data: blob:"},
      {"media-src", "'self' asset: http://asset.localhost https://asset.localhost blob:"},
      {"object-src", "'none'"},
      {"script-src", std::move(script_src)},
      {"style-src", "'self' 'unsafe-inline'"},
      {"worker-src", "'self' blob:"},
  };
}

}  // namespace

const PolicyDirectives& release_policy() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const PolicyDirectives policy =
      make_policy("'self' ipc: http://ipc.localhost https://ipc.localhost " + outside_origins(), "'self'");
  return policy;
}

const PolicyDirectives& development_policy() {
  static const PolicyDirectives policy = make_policy(
      "'self' ipc: http://ipc.localhost https://ipc.localhost http://localhost:* https://localhost:* "
      "ws://localhost:* wss://localhost:* http://127.0.0.1:* https://127.0.0.1:* ws://127.0.0.1:* "
      "wss://127.0.0.1:* " +
          outside_origins(),
      "'self' 'unsafe-eval'");
  return policy;
}

std::string policy_header(const PolicyDirectives& policy, std::span<const std::string_view> script_hashes,
                          const PageHashes& page) {
  std::string header;
  for (const auto& [name, sources] : policy) {
    // The separator goes before each directive but the first, so the header has no trailing
    // semicolon.
    if (!header.empty()) header += "; ";
    header += name;
    header += ' ';
    header += sources;
    if (name == "script-src") {
      for (auto hash : script_hashes) (header += ' ') += hash;
      for (const auto& hash : page.scripts) (header += ' ') += hash;
    } else if (name == "style-src") {
      // Under CSP a hash in style-src makes browsers ignore 'unsafe-inline', so a page with style
      // hashes loses its other inline styles.
      for (const auto& hash : page.styles) (header += ' ') += hash;
    }
  }
  return header;
}

}  // namespace morvane::shell
