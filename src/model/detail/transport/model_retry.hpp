#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/transport/model_http.hpp"
#include "net/http_types.hpp"

namespace morvane::model {

// Seconds of the first "retry-after" header when it is a plain decimal
// number (optional "+"); nothing for a date, a fraction or anything else.
std::optional<std::uint64_t> retry_after_seconds(const net::HttpHeaders& headers);

// The wait after attempt `attempt` failed: the Retry-After when given, else a
// doubling base of 300 ms plus 0 to 300 ms of jitter; never above 30 s.
// Raises the process-wide jitter counter on every call.
std::chrono::milliseconds model_retry_delay_for(std::optional<std::uint64_t> retry_after, std::uint32_t attempt);

// Waits that delay through the client's sleep.
boost::asio::awaitable<std::expected<void, std::string>> model_retry_delay(const ModelHttpClient& client,
                                                                          std::optional<std::uint64_t> retry_after,
                                                                          std::uint32_t attempt,
                                                                          async::CancellationToken cancel);

// An excerpt for error messages: over 1000 characters it becomes the first
// 1000 followed by "...".
std::string truncate_error_body(std::string_view text);

}  // namespace morvane::model
