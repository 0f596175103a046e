#pragma once

// Which hosts the web fetch may reach: public http(s) targets only, checked
// on every hop before anything is sent. The addresses it approves are the
// only ones the request may then connect to.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "net/url_host.hpp"

namespace morvane::web {

inline constexpr std::string_view kOnlyHttpAllowed = "Only http and https URLs are allowed.";
inline constexpr std::string_view kLocalhostBlocked = "Localhost URLs are blocked.";
inline constexpr std::string_view kPrivateTargetBlocked =
    "Private, local, link-local, multicast, and unspecified URL targets are blocked.";
inline constexpr std::string_view kResolveFailed = "Failed to resolve URL host '{}': {}";
inline constexpr std::string_view kResolvedNothing = "URL host '{}' did not resolve.";

// One approved hop: the addresses the request may connect to and the
// resolver entries that pin the host name to them (none for a literal).
struct ApprovedTarget {
  std::vector<std::string> addresses;
  std::vector<std::string> resolve;
};

std::expected<ApprovedTarget, std::string> check_fetch_target(const net::UrlParts& url);

// One numeric address (IPv6 without brackets).
std::expected<void, std::string> check_target_address(std::string_view address);

}  // namespace morvane::web
