#pragma once

// The handler of "internal.web.fetch": one public page or text resource,
// redirects followed by hand with the target guard on every hop, returned
// as text or Markdown with its links. Blocks its thread.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/async/cancellation_token.hpp"

namespace morvane::web {

inline constexpr std::string_view kUrlRequired = "url is required.";
inline constexpr std::string_view kExtractModeInvalid = "extractMode must be 'markdown' or 'text'.";
inline constexpr std::string_view kTooManyRedirects = "Too many redirects while fetching URL.";
inline constexpr std::string_view kRedirectWithoutLocation = "Redirect response did not include a Location header.";
inline constexpr std::string_view kFetchStatusFailed = "Fetch failed with HTTP status {}.";
inline constexpr std::string_view kContentNotUtf8 = "Fetched content is not valid UTF-8 text.";
inline constexpr std::string_view kContentUnsupported = "Fetched content type is not supported for text extraction.";

inline constexpr std::size_t kFetchBodyBytes = 4194304;
inline constexpr int kFetchRedirects = 5;

// `cancel` aborts the transfer under way and ends the call with the
// engine's cancelled text.
std::expected<nlohmann::json, std::string> fetch_web_page(const nlohmann::json& arguments,
                                                          const async::CancellationToken* cancel = nullptr);

}  // namespace morvane::web
