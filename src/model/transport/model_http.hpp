#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http_types.hpp"
#include "utils/async/asio.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::model {

inline constexpr std::uint32_t MODEL_MAX_ATTEMPTS = 3;
inline constexpr std::size_t MODEL_RESPONSE_LIMIT_BYTES = 16'777'216;
inline constexpr std::size_t ERROR_BODY_MAX_CHARS = 1000;

// One JSON post to a model provider. `label` opens the transport's messages.
struct ModelHttpRequest {
  std::string label;
  std::string url;
  // Credential and protocol headers, sent after the fixed ones in this order.
  net::HttpHeaders headers;
  nlohmann::json body;
  // The body's compact text when the caller has it written already; sent in
  // place of `body`, which is then left empty.
  std::string body_text;
  // The same, held by the caller until the call returns: sent in place of
  // both, with one copy for the transfer.
  std::string_view body_view;
  // The same, shared with the caller and every attempt's transfer: sent in
  // place of all three without a copy.
  std::shared_ptr<const std::string> body_shared;
};

struct ModelHttpResponse {
  std::uint16_t status = 0;
  std::string body;  // valid UTF-8

  bool operator==(const ModelHttpResponse&) const = default;
};

// Waits between attempts: success after the delay, or an error text.
using RetrySleep = std::function<boost::asio::awaitable<std::expected<void, std::string>>(
    std::chrono::steady_clock::duration, async::CancellationToken)>;

// The settings every model request is sent with. Cheap to copy.
struct ModelHttpClient {
  std::chrono::milliseconds connect_timeout{10'000};
  // A plain request, from connecting until its body has been read.
  std::chrono::milliseconds total_timeout{300'000};
  // A stream ends after this long without a byte, however long it runs.
  std::chrono::milliseconds stream_idle_timeout{300'000};
  // sleep_unless_cancelled; tests put a recording one in its place.
  RetrySleep sleep;
};

// "Failed to create model client: {}" when the client cannot be made.
std::expected<ModelHttpClient, std::string> build_model_http_client();

}  // namespace morvane::model
