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

// The refusals of one guard: the web fetch's, or the browser's.
struct TargetGuardTexts {
  std::string_view only_http;
  std::string_view localhost;
  std::string_view private_target;
  std::string_view resolve_failed;    // host, resolver error
  std::string_view resolved_nothing;  // host
};
inline constexpr TargetGuardTexts kFetchGuardTexts{kOnlyHttpAllowed, kLocalhostBlocked, kPrivateTargetBlocked,
                                                   kResolveFailed, kResolvedNothing};

// One approved hop: the addresses the request may connect to and the
// resolver entries that pin the host name to them (none for a literal).
struct ApprovedTarget {
  std::vector<std::string> addresses;
  std::vector<std::string> resolve;
};

std::expected<ApprovedTarget, std::string> check_fetch_target(const net::UrlParts& url,
                                                             const TargetGuardTexts& texts = kFetchGuardTexts);

// One numeric address (IPv6 without brackets); refused with `blocked_text`.
std::expected<void, std::string> check_target_address(std::string_view address,
                                                      std::string_view blocked_text = kPrivateTargetBlocked);

}  // namespace morvane::web
