/*
 * Sends model requests over HTTP, either collecting the whole reply or passing server-sent events
 * to a handler. Both coroutines loop over the same single-attempt function, which obtains a
 * network permit, starts the exchange and waits for the head. Failed connections and certain
 * statuses are retried after a delay, with one attempt counter for both causes. The blocking
 * functions run these coroutines to their end on the shared runtime and must be called outside the
 * I/O thread.
 */
#include "services/model/transport/model_transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "services/model/transport/model_retry.hpp"
#include "services/net/network_runtime.hpp"
#include "utils/async/io_thread.hpp"
#include "utils/json/text_writer.hpp"
#include "utils/utf8.hpp"

namespace morvane::model {

namespace {

// Statuses that tell of a timeout, a rate limit or a temporary gateway or service failure. Others,
// including 500, are not retried.
bool is_retryable_status(std::uint16_t status) {
  constexpr std::array<std::uint16_t, 6> retryable = {408, 425, 429, 502, 503, 504};
  return std::find(retryable.begin(), retryable.end(), status) != retryable.end();
}

std::string cancelled_text(const ModelHttpRequest& request) {
  return fmt::format("operation.cancelled: {} request cancelled", request.label);
}

// One attempt up to the response head.
struct Sent {
  std::unique_ptr<net::HttpExchange> exchange;
  net::HttpHead head;
};

// Retry asks the caller to wait and call again; failed is final and comes with the error text.
enum class SendOutcome { sent, retry, failed };

// The exchange and head are set only for sent, the error only for failed.
struct SendResult {
  SendOutcome outcome = SendOutcome::failed;
  std::optional<Sent> sent;
  std::string error;
};

// Performs one attempt without waiting between attempts; the delay is left to the calling loop.
boost::asio::awaitable<SendResult> send_attempt(const ModelHttpClient& client, const ModelHttpRequest& request,
                                                const async::CancellationToken& cancel, bool streaming,
                                                std::uint32_t attempt) {
  // The permit is obtained anew for each attempt and handed to the exchange, so a cancelled or
  // refused permit ends the request before anything is sent.
  auto permit = co_await net::with_network_permit(cancel);
  if (!permit) co_return SendResult{SendOutcome::failed, std::nullopt, permit.error()};
  const char* form = streaming ? "streaming transport" : "transport";
  auto exchange = net::HttpEngine::shared().start(build_model_request(client, request, streaming), std::move(*permit));
  if (!exchange) {
    co_return SendResult{SendOutcome::failed, std::nullopt,
                         fmt::format("{} {} failed after {} attempt(s): {}", request.label, form, attempt,
                                     exchange.error().message)};
  }
  auto head = co_await (*exchange)->head(cancel);
  if (!head) {
    // Cancellation is tested before the retry condition, so a cancelled request is not sent again.
    if (head.error().kind == net::HttpErrorKind::cancelled) {
      co_return SendResult{SendOutcome::failed, std::nullopt, cancelled_text(request)};
    }
    // Only a failure to connect is retried here. After that the server may already have received
    // the request, and sending it again could run it twice. On the last attempt the connect error
    // falls through to the failure text.
    if (head.error().is_connect_error() && attempt < MODEL_MAX_ATTEMPTS) {
      co_return SendResult{SendOutcome::retry, std::nullopt, {}};
    }
    co_return SendResult{SendOutcome::failed, std::nullopt,
                         fmt::format("{} {} failed after {} attempt(s): {}", request.label, form, attempt,
                                     head.error().message)};
  }
  co_return SendResult{SendOutcome::sent, Sent{std::move(*exchange), std::move(*head)}, {}};
}

}  // namespace

net::HttpRequest build_model_request(const ModelHttpClient& client, const ModelHttpRequest& request, bool streaming) {
  net::HttpRequest out;
  out.method = "POST";
  out.url = request.url;
  out.headers.push_back({"content-type", "application/json"});
  out.body = json::write_json_compact(request.body);
  if (streaming) out.headers.push_back({"accept", "text/event-stream"});
  // The caller's headers are appended after the built-in ones and do not replace them, so a
  // repeated name appears twice.
  out.headers.insert(out.headers.end(), request.headers.begin(), request.headers.end());
  out.connect_timeout = client.connect_timeout;
  out.total_timeout = client.total_timeout;
  // A redirect is returned as an ordinary status instead of being followed, which keeps the
  // credentials in the headers from going to another address.
  out.follow_redirects = false;
  out.carries_credentials = true;
  return out;
}

std::expected<ModelHttpClient, std::string> build_model_http_client() { return ModelHttpClient{}; }

boost::asio::awaitable<std::expected<std::string, std::string>> read_model_response_body(
    net::HttpExchange& exchange, async::CancellationToken cancel) {
  std::string body;
  for (;;) {
    auto chunk = co_await exchange.next_chunk(cancel);
    if (!chunk) {
      if (chunk.error().kind == net::HttpErrorKind::cancelled) {
        co_return std::unexpected(std::string("operation.cancelled: response read cancelled"));
      }
      co_return std::unexpected(fmt::format("response could not be read: {}", chunk.error().message));
    }
    // An empty optional marks the end of the body, as opposed to an error.
    if (!*chunk) break;
    // Compared by subtraction, before appending, so the body never grows past the limit and the
    // difference cannot wrap. With a limit of 100 and 90 bytes held, a chunk of 10 fits and one of
    // 11 is refused.
    if ((*chunk)->size() > MODEL_RESPONSE_LIMIT_BYTES - body.size()) {
      co_return std::unexpected(
          fmt::format("response exceeded the {}-byte safety limit", MODEL_RESPONSE_LIMIT_BYTES));
    }
    body += **chunk;
  }
  // The check runs on the complete body, since a multi-byte character may be split between two
  // chunks.
  if (auto valid = check_utf8(body); !valid) {
    co_return std::unexpected(fmt::format("response was not UTF-8: {}", valid.error()));
  }
  co_return body;
}

// Returns the status and body of the last attempt, whatever the status is; an error means only
// that no complete response was obtained. Callers therefore have to look at the status themselves.
boost::asio::awaitable<std::expected<ModelHttpResponse, std::string>> send_model_request_with_retry(
    const ModelHttpClient& client, const ModelHttpRequest& request, async::CancellationToken cancel) {
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto sent = co_await send_attempt(client, request, cancel, false, attempt);
    if (sent.outcome == SendOutcome::failed) co_return std::unexpected(std::move(sent.error));
    if (sent.outcome == SendOutcome::retry) {
      // There was no response, hence no server-given delay to pass on.
      auto waited = co_await model_retry_delay(client, std::nullopt, attempt, cancel);
      if (!waited) co_return std::unexpected(waited.error());
      continue;
    }
    const auto status = sent.sent->head.status;
    // Must be read before the reset below, which destroys the headers.
    const auto retry_after = retry_after_seconds(sent.sent->head.headers);
    auto body = co_await read_model_response_body(*sent.sent->exchange, cancel);
    // Releases the exchange before a possible wait, so it is not held during the delay.
    sent.sent.reset();
    if (!body) co_return std::unexpected(body.error());
    // On the last attempt a retryable status is returned like any other response.
    if (is_retryable_status(status) && attempt < MODEL_MAX_ATTEMPTS) {
      auto waited = co_await model_retry_delay(client, retry_after, attempt, cancel);
      if (!waited) co_return std::unexpected(waited.error());
      continue;
    }
    co_return ModelHttpResponse{status, std::move(*body)};
  }
}

// Passes events to the handler in arrival order and returns the success status once the stream has
// ended. A status outside 200 to 299 becomes an error text instead. The handler can stop the
// stream by returning an error.
boost::asio::awaitable<std::expected<std::uint16_t, std::string>> stream_model_request_with_retry(
    const ModelHttpClient& client, const ModelHttpRequest& request, async::CancellationToken cancel,
    SseEventHandler on_event) {
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto sent = co_await send_attempt(client, request, cancel, true, attempt);
    if (sent.outcome == SendOutcome::failed) co_return std::unexpected(std::move(sent.error));
    if (sent.outcome == SendOutcome::retry) {
      auto waited = co_await model_retry_delay(client, std::nullopt, attempt, cancel);
      if (!waited) co_return std::unexpected(waited.error());
      continue;
    }
    const auto status = sent.sent->head.status;
    // Refers into the sent state and is invalid after the reset further down.
    auto& exchange = *sent.sent->exchange;
    // From here on nothing is retried: the handler may already have seen events, and a second
    // attempt would deliver them again.
    if (status >= 200 && status <= 299) {
      SseReader reader;
      for (;;) {
        auto chunk = co_await exchange.next_chunk(cancel);
        if (!chunk) {
          if (chunk.error().kind == net::HttpErrorKind::cancelled) co_return std::unexpected(cancelled_text(request));
          co_return std::unexpected(
              fmt::format("{} streaming response could not be read: {}", request.label, chunk.error().message));
        }
        if (!*chunk) break;
        // A chunk may complete several events or none; the reader keeps the unfinished rest for
        // the next chunk.
        auto events = reader.push_chunk(**chunk);
        if (!events) co_return std::unexpected(events.error());
        for (auto& event : *events) {
          if (auto handled = on_event(std::move(event)); !handled) co_return std::unexpected(handled.error());
        }
      }
      // The end of the stream can release one last event, which needs the same handling as those
      // in the loop.
      auto last = reader.finish();
      if (!last) co_return std::unexpected(last.error());
      if (*last) {
        if (auto handled = on_event(std::move(**last)); !handled) co_return std::unexpected(handled.error());
      }
      co_return status;
    }
    const auto retry_after = retry_after_seconds(sent.sent->head.headers);
    // An error reply is read as a plain body, because its text is needed for the message if no
    // attempt is left.
    auto body = co_await read_model_response_body(exchange, cancel);
    sent.sent.reset();
    if (!body) co_return std::unexpected(body.error());
    if (is_retryable_status(status) && attempt < MODEL_MAX_ATTEMPTS) {
      auto waited = co_await model_retry_delay(client, retry_after, attempt, cancel);
      if (!waited) co_return std::unexpected(waited.error());
      continue;
    }
    co_return std::unexpected(fmt::format("{} streaming request failed with HTTP {}: {}", request.label, status,
                                          truncate_error_body(*body)));
  }
}

std::expected<ModelHttpResponse, std::string> run_model_request_blocking(const ModelHttpClient& client,
                                                                        const ModelHttpRequest& request,
                                                                        const async::CancellationToken& cancel) {
  async::assert_not_io_thread("run_model_request_blocking");
  // The coroutine holds client and request by reference, which is valid because this call blocks
  // until it has finished.
  auto result = net::shared_runtime().block_on(send_model_request_with_retry(client, request, cancel));
  if (!result) return std::unexpected(result.error().text());
  return std::move(*result);
}

std::expected<std::uint16_t, std::string> run_model_stream_blocking(const ModelHttpClient& client,
                                                                   const ModelHttpRequest& request,
                                                                   const async::CancellationToken& cancel,
                                                                   SseEventHandler on_event) {
  // Blocking an I/O thread here could stall the very work being waited for.
  async::assert_not_io_thread("run_model_stream_blocking");
  auto result = net::shared_runtime().block_on(
      stream_model_request_with_retry(client, request, cancel, std::move(on_event)));
  if (!result) return std::unexpected(result.error().text());
  return std::move(*result);
}

}  // namespace morvane::model
