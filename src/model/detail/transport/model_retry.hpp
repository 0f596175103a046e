#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/transport/model_http.hpp"
#include "net/http_types.hpp"

namespace morvane::model {

// Seconds of the first "retry-after" header: a plain decimal number
// (optional "+"), or the seconds until an HTTP date (0 once it is past);
// nothing for a fraction or anything else.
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

// A plain answer with a failing status, in the words of the streamed form:
// the label, the status and what the provider said (its error message, or
// the start of its body).
std::string failed_status_error(std::string_view label, std::uint16_t status, std::string_view detail);

// "<label> streaming request failed: <inner>", unless the inner text already
// opens with the label's own failure words, which are then not said twice.
std::string streaming_failure(std::string_view label, std::string_view inner);

// An excerpt for error messages: over 1000 characters it becomes the first
// 1000 followed by "...".
std::string truncate_error_body(std::string_view text);

}  // namespace morvane::model
