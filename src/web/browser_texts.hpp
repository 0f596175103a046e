/*
 * Supplies the browser tool's messages as compile-time string views, some of them fmt templates
 * with {} placeholders. The code that uses them here formats them through fmt::runtime, so the
 * compiler does not check placeholders against arguments: a placeholder too many throws when the
 * message is built, and a swapped pair goes unnoticed. Change a template together with its
 * callers.
 */
#pragma once

// The browser tool's own texts: its refusals, results and failures.

#include <string_view>

#include "web/fetch_target_guard.hpp"

namespace morvane::web {

inline constexpr std::string_view kBrowserOnlyHttp = "Browser navigation only supports http and https URLs.";
inline constexpr std::string_view kBrowserLocalhostBlocked =
    "Localhost browser navigation is blocked by default. Set MORVANE_BROWSER_ALLOW_PRIVATE_NETWORK=1 only in "
    "trusted environments.";
// Returned word for word by check_target_address, which does no formatting, so a placeholder here
// would reach the reader as it stands.
inline constexpr std::string_view kBrowserPrivateTargetBlocked =
    "Private, local, link-local, multicast, and unspecified browser navigation targets are blocked by default. Set "
    "MORVANE_BROWSER_ALLOW_PRIVATE_NETWORK=1 only in trusted environments.";
// Takes the host, then the resolver's error text, in that order.
inline constexpr std::string_view kBrowserResolveFailed = "Failed to resolve browser URL host '{}': {}";
inline constexpr std::string_view kBrowserResolvedNothing = "Browser URL host '{}' did not resolve.";
// Passing this to check_fetch_target gives the same checks as the web fetch with the browser's
// wording. The members are filled by position and share one type, so a swapped pair would still
// compile and report the wrong reason.
inline constexpr TargetGuardTexts kBrowserGuardTexts{kBrowserOnlyHttp, kBrowserLocalhostBlocked,
                                                     kBrowserPrivateTargetBlocked, kBrowserResolveFailed,
                                                     kBrowserResolvedNothing};

inline constexpr std::string_view kBrowserLockPoisoned = "Browser state lock was poisoned.";
// Repeats the command enum of the tool's schema, so a new command has to be added in both places.
inline constexpr std::string_view kBrowserUnknownCommand =
    "command must be one of status, open, read, snapshot, click, type, press, close, or stop.";
inline constexpr std::string_view kBrowserNotAvailable = "Browser is not available after launch.";
inline constexpr std::string_view kNoActiveTab = "No active browser tab is open.";
inline constexpr std::string_view kNoActiveTabOpenFirst = "No active browser tab is open. Use command=open first.";
inline constexpr std::string_view kTabNotFound = "Browser tab '{}' was not found.";
inline constexpr std::string_view kStaleRef =
    "Browser ref '{}' is not available on the current page. Run browser snapshot/read again and retry with a fresh "
    "ref. Details: {}";
// Takes the error of the sandboxed attempt first, then that of the attempt without it.
inline constexpr std::string_view kLaunchFailed =
    "Failed to launch headless Chromium. Sandbox error: {}. No-sandbox fallback error: {}";
inline constexpr std::string_view kScriptNotJson = "Browser {} did not return a JSON string value.";
inline constexpr std::string_view kReadFailed = "Browser read failed.";

inline constexpr std::string_view kStatusText = "Browser running={} tabs={} active={}.";
inline constexpr std::string_view kClosedTab = "Closed browser tab {}.";
inline constexpr std::string_view kStoppedBrowser = "Stopped headless browser.";

// Diagnostic lines, target "browser".
inline constexpr std::string_view kLaunchedWithSandbox = "launched headless Chromium with sandbox";
inline constexpr std::string_view kSandboxRetry = "sandbox launch failed, retrying without sandbox: {}";
inline constexpr std::string_view kLaunchedWithoutSandbox = "launched headless Chromium without sandbox";

}  // namespace morvane::web
