/*
 * Posts a model request over HTTP and returns either the whole answer or its server-sent events.
 * Both public calls pass a lambda that judges answers to with_model_attempts, which builds, sends,
 * judges and waits in turn until a result or an error ends the call. Failures travel as text
 * inside std::expected. The streaming call runs the same loop on a thread of its own, so its event
 * handler is called on that thread, and the caller reads the shared result only after joining it.
 */
#include "model/detail/transport/model_transport.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "model/detail/transport/model_retry.hpp"
#include "net/network_runtime.hpp"
#include "utils/async/io_thread.hpp"
#include "utils/json/compact_members.hpp"
#include "utils/json/text_writer.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::model {

namespace {

// A 500 is not in the list, so it ends the call on the first attempt, while a 503 can lead to
// another one.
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

// `retry` comes only from a failure to connect with attempts left; an answered request is `sent`
// whatever its status, and is judged later.
enum class SendOutcome { sent, retry, failed };

// `sent` holds a value only for SendOutcome::sent and `error` has text only for
// SendOutcome::failed, so the outcome has to be checked before either is used.
struct SendResult {
  SendOutcome outcome = SendOutcome::failed;
  std::optional<Sent> sent;
  std::string error;
};

// The calling thread drives the transfer itself: no hand-off to the engine
// thread and back, and the connection and handle of the origin's last
// request are used again.
SendResult send_attempt(net::HttpRequest built, const ModelHttpRequest& request,
                        const async::CancellationToken& cancel, bool streaming, std::uint32_t attempt) {
  // The permit is taken before the exchange starts and is then moved into it. A failure here, such
  // as a cancelled wait, ends the call without another attempt.
  auto permit = net::network_permit_blocking(cancel);
  if (!permit) return SendResult{SendOutcome::failed, std::nullopt, std::move(permit.error())};
  const char* form = streaming ? "streaming transport" : "transport";
  auto exchange = net::HttpEngine::shared().start_blocking(std::move(built), std::move(*permit));
  // A failure to start is final even when attempts are left; only a connect error reported by
  // wait_head is tried again.
  if (!exchange) {
    return SendResult{SendOutcome::failed, std::nullopt,
                      fmt::format("{} {} failed after {} attempt(s): {}", request.label, form, attempt,
                                  exchange.error().message)};
  }
  auto head = (*exchange)->wait_head(cancel);
  if (!head) {
    // Tested before the connect error, so that a cancelled call gets the cancelled text and never
    // leads to another attempt.
    if (head.error().kind == net::HttpErrorKind::cancelled) {
      return SendResult{SendOutcome::failed, std::nullopt, cancelled_text(request)};
    }
    // Without a connection the server has not seen the POST, so repeating it cannot run the
    // request twice. Other failures may come after it was received and are final. With a limit of
    // 3, attempts 1 and 2 return `retry` and a third failure falls through to the error text.
    if (head.error().is_connect_error() && attempt < MODEL_MAX_ATTEMPTS) {
      return SendResult{SendOutcome::retry, std::nullopt, {}};
    }
    return SendResult{SendOutcome::failed, std::nullopt,
                      fmt::format("{} {} failed after {} attempt(s): {}", request.label, form, attempt,
                                  head.error().message)};
  }
  return SendResult{SendOutcome::sent, Sent{std::move(*exchange), std::move(*head)}, {}};
}

// What one answered attempt leads to: the end of the call, or a further
// attempt after the wait (with the answer's Retry-After).
template <class T>
struct Answered {
  // The optional tells whether the call ends, the expected inside it how. Empty means another
  // attempt, even when `retry_after` is empty too.
  std::optional<std::expected<T, std::string>> result;
  std::optional<std::uint64_t> retry_after;

  static Answered done(std::expected<T, std::string> value) { return {std::move(value), std::nullopt}; }
  static Answered again(std::optional<std::uint64_t> retry_after) { return {std::nullopt, retry_after}; }
};

// The answer of a status that is not read as a stream: read whole, then
// repeated when the status allows it and attempts are left.
struct WholeAnswer {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> retry_after;
  std::string body;
  bool retry = false;
};

// Takes `sent` by value because it has to own the exchange to be able to drop it before the caller
// waits.
std::expected<WholeAnswer, std::string> read_whole_answer(Sent sent, std::uint32_t attempt,
                                                          const async::CancellationToken& cancel) {
  WholeAnswer answer{sent.head.status, retry_after_seconds(sent.head.headers), {}, false};
  auto body = read_model_response_body(*sent.exchange, cancel);
  // The permit goes back with the exchange, before any wait.
  sent.exchange.reset();
  // A body that cannot be read ends the call even under a retryable status, since `retry` is
  // worked out only after this point.
  if (!body) return std::unexpected(std::move(body.error()));
  answer.body = std::move(*body);
  // With a limit of 3, a 503 on attempt 2 asks for a retry; on attempt 3 `retry` is false and the
  // 503 itself becomes the final answer.
  answer.retry = is_retryable_status(answer.status) && attempt < MODEL_MAX_ATTEMPTS;
  return answer;
}

// The wait between attempts is the client's sleep, run on the shared run
// time: only a failed attempt pays its hand-off.
std::expected<void, std::string> wait_before_retry(const ModelHttpClient& client,
                                                   std::optional<std::uint64_t> retry_after, std::uint32_t attempt,
                                                   const async::CancellationToken& cancel) {
  // There are two layers of result: the outer one fails when the runtime could not complete the
  // task, the inner one is the outcome of the wait itself and is passed on.
  auto waited = net::shared_runtime().block_on(model_retry_delay(client, retry_after, attempt, cancel));
  if (!waited) return std::unexpected(waited.error().text());
  return std::move(*waited);
}

// The one attempt loop of both forms: each attempt builds the request, which
// the engine then owns, so the body is copied once on its way; it takes a
// permit and sends it, a failure to connect is tried again, and `on_answer`
// judges every response that arrived.
template <class T, class OnAnswer>
std::expected<T, std::string> with_model_attempts(const ModelHttpClient& client, const ModelHttpRequest& request,
                                                  const async::CancellationToken& cancel, bool streaming,
                                                  OnAnswer& on_answer) {
  // The loop has no bound of its own. It ends because send_attempt and read_whole_answer stop
  // asking for a retry at MODEL_MAX_ATTEMPTS, and an `on_answer` has to keep to the same limit.
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto sent = send_attempt(build_model_request(client, request, streaming), request, cancel, streaming, attempt);
    if (sent.outcome == SendOutcome::failed) return std::unexpected(std::move(sent.error));
    // Stays empty after a failure to connect, as there is no answer to take a Retry-After from;
    // the delay then has only the client and the attempt number to go by.
    std::optional<std::uint64_t> retry_after;
    if (sent.outcome == SendOutcome::sent) {
      Answered<T> answered = on_answer(std::move(*sent.sent), attempt);
      if (answered.result) return std::move(*answered.result);
      retry_after = answered.retry_after;
    }
    if (auto waited = wait_before_retry(client, retry_after, attempt, cancel); !waited)
      return std::unexpected(std::move(waited.error()));
  }
}

// Owns the exchange until it returns, and hands events on one by one in stream order. The first
// error from the handler stops the reading, and the status is returned only when the last event
// has been handled.
std::expected<std::uint16_t, std::string> read_event_stream(Sent sent, const ModelHttpRequest& request,
                                                            const async::CancellationToken& cancel,
                                                            SseEventHandler& on_event) {
  auto& exchange = *sent.exchange;
  SseReader reader;
  for (;;) {
    auto chunk = exchange.wait_chunk(cancel);
    if (!chunk) {
      if (chunk.error().kind == net::HttpErrorKind::cancelled) return std::unexpected(cancelled_text(request));
      return std::unexpected(
          fmt::format("{} streaming response could not be read: {}", request.label, chunk.error().message));
    }
    // An empty chunk value marks the regular end of the body, as opposed to an error.
    if (!*chunk) break;
    // A chunk need not match an event: it may complete none, one or several.
    auto events = reader.push_chunk(**chunk);
    if (!events) return std::unexpected(events.error());
    for (auto& event : *events) {
      if (auto handled = on_event(std::move(event)); !handled) return std::unexpected(handled.error());
    }
  }
  // The reader may still hold an event that no chunk completed; without this call it would be
  // lost.
  auto last = reader.finish();
  if (!last) return std::unexpected(last.error());
  if (*last) {
    if (auto handled = on_event(std::move(**last)); !handled) return std::unexpected(handled.error());
  }
  return sent.head.status;
}

}  // namespace

// Parameters and letter case do not matter: "Application/JSON; charset=utf-8" is lowered, cut at
// the semicolon and matches. Without a semicolon, find gives npos and substr keeps the whole text.
// A type such as "application/problem+json" does not match.
bool is_json_answer(const net::HttpHeaders& headers) {
  const auto type = net::find_header(headers, "content-type");
  if (!type) return false;
  // Needs a name of its own, because `media` is a view into it.
  const std::string lowered = ascii_lower(*type);
  const std::string_view media = std::string_view(lowered).substr(0, lowered.find(';'));
  return trim_unicode_whitespace(media) == "application/json";
}

void set_model_request_body(ModelHttpRequest& request, const nlohmann::json& body, std::string_view body_text) {
  if (body_text.empty())
    request.body = body;
  else
    request.body_view = body_text;
}

// The request takes a share in the text's ownership, so unlike the view form it does not depend on
// the caller keeping the text alive.
void set_model_request_body(ModelHttpRequest& request, const nlohmann::json& body, const SharedText& body_text) {
  if (body_text.empty())
    request.body = body;
  else
    request.body_shared = body_text.shared();
}

void set_streamed_request_body(ModelHttpRequest& request, const nlohmann::json& body, std::string_view body_text) {
  if (!body_text.empty()) {
    // When the member cannot be written into the text, control falls through to the copy of `body`
    // below.
    if (auto streamed = json::compact_object_with_member(body_text, "stream", "true")) {
      // Shared, so that no attempt copies it again.
      request.body_shared = std::make_shared<const std::string>(std::move(*streamed));
      return;
    }
  }
  request.body = body;
  // Replaces a "stream" member that is already there. `body` has to be an object or null, as
  // nlohmann throws for a text key on other types.
  request.body["stream"] = true;
}

net::HttpRequest build_model_request(const ModelHttpClient& client, const ModelHttpRequest& request, bool streaming) {
  net::HttpRequest out;
  out.method = "POST";
  out.url = request.url;
  out.headers.push_back({"content-type", "application/json"});
  // The first filled source wins: shared text, then the view, then `body_text`, then `body`
  // written out. A shared text left in a request therefore hides a view set later.
  if (request.body_shared)
    out.shared_body = request.body_shared;
  else if (!request.body_view.empty())
    out.body = request.body_view;
  else
    out.body = request.body_text.empty() ? json::write_json_compact(request.body) : request.body_text;
  if (streaming) out.headers.push_back({"accept", "text/event-stream"});
  // Appended, not merged: a name set above that the caller gives again ends up in the list twice.
  out.headers.insert(out.headers.end(), request.headers.begin(), request.headers.end());
  out.connect_timeout = client.connect_timeout;
  // A live stream may run as long as it keeps sending; only silence ends it.
  if (streaming) {
    out.idle_timeout = client.stream_idle_timeout;
  } else {
    out.total_timeout = client.total_timeout;
  }
  // A redirect comes back as an ordinary answer instead of carrying the caller's headers and body
  // to another address. As 3xx is not retryable, the plain call returns it and the streaming call
  // reports it as an error.
  out.follow_redirects = false;
  out.carries_credentials = true;
  return out;
}

std::expected<ModelHttpClient, std::string> build_model_http_client() { return ModelHttpClient{}; }

std::expected<std::string, std::string> read_model_response_body(net::HttpExchange& exchange,
                                                                 const async::CancellationToken& cancel) {
  std::string body;
  for (;;) {
    auto chunk = exchange.wait_chunk(cancel);
    if (!chunk) {
      if (chunk.error().kind == net::HttpErrorKind::cancelled) {
        return std::unexpected(std::string("operation.cancelled: response read cancelled"));
      }
      return std::unexpected(fmt::format("response could not be read: {}", chunk.error().message));
    }
    if (!*chunk) break;
    // Compares with the room left instead of adding the sizes, so nothing can overflow; `body`
    // never exceeds the limit, so the subtraction cannot wrap. With a limit of 16777216 and
    // 16777000 bytes read, a chunk of 216 still fits and one of 217 is refused.
    if ((*chunk)->size() > MODEL_RESPONSE_LIMIT_BYTES - body.size()) {
      return std::unexpected(fmt::format("response exceeded the {}-byte safety limit", MODEL_RESPONSE_LIMIT_BYTES));
    }
    if (body.empty())
      body = std::move(**chunk);
    else
      body += **chunk;
  }
  // Checked on the whole body, since a chunk may end in the middle of a multi-byte character.
  if (auto valid = check_utf8(body); !valid) {
    return std::unexpected(fmt::format("response was not UTF-8: {}", valid.error()));
  }
  return body;
}

std::expected<ModelHttpResponse, std::string> run_model_request_blocking(const ModelHttpClient& client,
                                                                        const ModelHttpRequest& request,
                                                                        const async::CancellationToken& cancel) {
  // The call blocks through the transfer and the waits between attempts, which would hold up all
  // other work of an io thread.
  async::assert_not_io_thread("run_model_request_blocking");
  using Result = Answered<ModelHttpResponse>;
  auto on_answer = [&cancel](Sent sent, std::uint32_t attempt) -> Result {
    auto answer = read_whole_answer(std::move(sent), attempt, cancel);
    if (!answer) return Result::done(std::unexpected(std::move(answer.error())));
    if (answer->retry) return Result::again(answer->retry_after);
    // An error status is a value here, not an error: a 404, or a 503 on the last attempt, comes
    // back with its body, so callers have to check the status.
    return Result::done(ModelHttpResponse{answer->status, std::move(answer->body)});
  };
  return with_model_attempts<ModelHttpResponse>(client, request, cancel, false, on_answer);
}

std::expected<std::uint16_t, std::string> run_model_stream_blocking(const ModelHttpClient& client,
                                                                   const ModelHttpRequest& request,
                                                                   const async::CancellationToken& cancel,
                                                                   SseEventHandler on_event,
                                                                   std::string* plain_body) {
  async::assert_not_io_thread("run_model_stream_blocking");
  using Result = Answered<std::uint16_t>;
  auto on_answer = [&request, &cancel, &on_event, plain_body](Sent sent, std::uint32_t attempt) -> Result {
    // Copied out first, because `sent` is moved away below and the error text still needs the
    // status.
    const auto status = sent.head.status;
    // Without `plain_body`, a JSON answer with a 2xx status goes to the event reader like any
    // other.
    if (status >= 200 && status <= 299 && plain_body != nullptr && is_json_answer(sent.head.headers)) {
      // `*plain_body` is assigned only after the whole body was read and passed its checks; on an
      // error it keeps what it held.
      auto body = read_model_response_body(*sent.exchange, cancel);
      if (!body) return Result::done(std::unexpected(std::move(body.error())));
      *plain_body = std::move(*body);
      return Result::done(status);
    }
    // No further attempt follows a 2xx answer: its events may already be handed on.
    if (status >= 200 && status <= 299) return Result::done(read_event_stream(std::move(sent), request, cancel, on_event));
    auto answer = read_whole_answer(std::move(sent), attempt, cancel);
    if (!answer) return Result::done(std::unexpected(std::move(answer.error())));
    if (answer->retry) return Result::again(answer->retry_after);
    return Result::done(std::unexpected(fmt::format("{} streaming request failed with HTTP {}: {}", request.label,
                                                    status, truncate_error_body(answer->body))));
  };
  // A thread of its own reads the stream while the caller waits: it hands
  // each event on, then sleeps until the next bytes, so whoever the event
  // wakes gets the processor at once instead of behind the caller's work.
  std::optional<std::expected<std::uint16_t, std::string>> result;
  // Like `result`, written only by the reader thread and read only after the join, so neither
  // needs a lock.
  std::exception_ptr failure;
  try {
    std::thread reader([&] {
      // Linux takes at most 15 characters for a thread name and refuses longer ones; this one has
      // 14.
      pthread_setname_np(pthread_self(), "morvane-stream");
      try {
        result = with_model_attempts<std::uint16_t>(client, request, cancel, true, on_answer);
      } catch (...) {
        // An exception leaving a thread's function would terminate the process, so it is kept and
        // thrown again on the caller's thread.
        failure = std::current_exception();
      }
    });
    // The thread uses this function's locals by reference, so the function may not return before
    // it has ended.
    reader.join();
  } catch (const std::system_error& refused) {
    // No thread to be had: nothing was sent yet.
    return std::unexpected(fmt::format("{} streaming request could not start: {}", request.label, refused.what()));
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace morvane::model
