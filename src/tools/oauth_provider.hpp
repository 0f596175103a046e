#pragma once

// The provider of a tool connection's OAuth sign-in, read from its short name.

#include <expected>
#include <string>
#include <string_view>

namespace morvane::tools {

enum class OAuthProvider { Google };

// " Google " and "GOOGLE" give Google; anything else fails with
// "Unsupported OAuth provider '{}'" naming the trimmed, lower-cased text.
std::expected<OAuthProvider, std::string> parse_oauth_provider(std::string_view name);

std::string_view oauth_provider_text(OAuthProvider provider);

}  // namespace morvane::tools
