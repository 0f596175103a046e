/*
 * Maps a provider's short name to its enum value and back, with Google as the one value.
 */
#include "tools/oauth_provider.hpp"

#include <fmt/format.h>

#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::tools {

std::expected<OAuthProvider, std::string> parse_oauth_provider(std::string_view name) {
  const std::string text = decode_utf8_lossy(name);
  const std::string lowered = ascii_lower(trim_unicode_whitespace(text));
  if (lowered == "google") return OAuthProvider::Google;
  return std::unexpected(fmt::format("Unsupported OAuth provider '{}'", lowered));
}

// Ignores its argument, which holds only while the enum has a single value.
std::string_view oauth_provider_text(OAuthProvider) { return "google"; }

}  // namespace morvane::tools
