/*
 * Runs the model HTTP client against a scripted local server, over plain HTTP and again over TLS,
 * and checks its requests, retries, time limits, cancellation, connection reuse and event
 * decoding. A typical test queues answers, calls send for a whole response or stream for events,
 * then compares the result with what the server recorded. The fixture replaces the client's retry
 * wait with a hook that logs the delay in a shared SleepLog and goes on at once, so long backoffs
 * can be checked without spending the time. Several tests end by checking that all network permits
 * were given back.
 */
#include "model/detail/transport/model_transport.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "net/net_test_support.hpp"

namespace morvane::model {
namespace {

using testing::FakeProviderServer;
using testing::LineEnd;
using testing::ScriptedResponse;
using testing::SseOut;
using namespace std::chrono_literals;

// Records the waits between attempts instead of sleeping through them.
struct SleepLog {
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> delays;
  // Returns a copy, so the caller can look through the waits after the lock is gone.
  std::vector<std::chrono::milliseconds> taken() {
    std::lock_guard lock(mutex);
    return delays;
  }
};

// Logs the requested delay, then waits 0 ms through the cancellable sleep, so the token is still
// consulted. The log comes by value as a shared pointer, which keeps it alive in the coroutine's
// frame after the calling lambda has returned.
boost::asio::awaitable<std::expected<void, std::string>> record_sleep(std::shared_ptr<SleepLog> log,
                                                                     std::chrono::steady_clock::duration delay,
                                                                     async::CancellationToken cancel) {
  {
    // The inner scope ends the lock before the co_await. Held across a suspension, the mutex could
    // block other users of the log or be unlocked on another thread.
    std::lock_guard lock(log->mutex);
    log->delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(delay));
  }
  co_return co_await net::sleep_unless_cancelled(0ms, cancel);
}

// The bool parameter chooses TLS for the server, so each test has to hold for both kinds of
// connection.
class ModelTransportTest : public ::testing::TestWithParam<bool> {
 protected:
  // The test CA is trusted before the client is built. The sleep hook captures the shared log
  // rather than the fixture itself.
  void SetUp() override {
    net::test::trust_test_ca();
    auto built = build_model_http_client();
    ASSERT_TRUE(built);
    client = *built;
    client.sleep = [log = sleeps](std::chrono::steady_clock::duration delay, async::CancellationToken cancel) {
      return record_sleep(log, delay, std::move(cancel));
    };
  }

  // Builds a request that carries the server's own key and so gets past its credential check. The
  // label is the provider name that the client puts into its error texts.
  ModelHttpRequest request(const std::string& path, std::string label = "Anthropic") {
    return ModelHttpRequest{std::move(label),
                            server.url(path),
                            {{"x-api-key", server.api_key()}, {"anthropic-version", "2023-06-01"}},
                            nlohmann::json{{"model", "m"}, {"stream", true}, {"z", "é"}},
                            {}};
  }

  std::expected<ModelHttpResponse, std::string> send(const ModelHttpRequest& r,
                                                     async::CancellationToken cancel = {}) {
    return run_model_request_blocking(client, r, cancel);
  }

  // On success the result holds the HTTP status. The events are kept apart from it, so those
  // delivered before a failure can still be checked.
  struct Streamed {
    std::expected<std::uint16_t, std::string> result;
    std::vector<SseEvent> events;
  };
  // Runs a streaming call to its end and gathers its events. The also hook runs before an event is
  // stored, on the same path, so a test can cancel in the middle of a stream and still find that
  // event in the list.
  Streamed stream(const ModelHttpRequest& r, async::CancellationToken cancel = {},
                  std::function<void(const SseEvent&)> also = {}) {
    // The error is a placeholder that the call's result replaces. The object has to exist first
    // because the callback fills its events while the call runs.
    Streamed out{std::unexpected(std::string()), {}};
    out.result = run_model_stream_blocking(client, r, cancel, [&](SseEvent event) -> std::expected<void, std::string> {
      if (also) also(event);
      out.events.push_back(std::move(event));
      return {};
    });
    return out;
  }

  // Members are destroyed in reverse order, so the client goes away while the server it talks to
  // still exists.
  FakeProviderServer server{{.tls = GetParam()}};
  std::shared_ptr<SleepLog> sleeps = std::make_shared<SleepLog>();
  ModelHttpClient client;
};

TEST_P(ModelTransportTest, SendsTheFixedHeadersThenTheCallersAndTheCompactBody) {
  server.enqueue(ScriptedResponse::json(200, R"({"id":"msg"})"));
  auto response = send(request("/v1/messages"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(*response, (ModelHttpResponse{200, R"({"id":"msg"})"}));
  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "POST");
  // nlohmann::json sorts object keys and dumps without blanks, which makes the exact text
  // predictable. The é stays as UTF-8 bytes and is not turned into an escape.
  EXPECT_EQ(recorded[0].body, "{\"model\":\"m\",\"stream\":true,\"z\":\"é\"}");
  EXPECT_EQ(recorded[0].header("content-type"), "application/json");
  // The count catches a header sent twice, which a lookup by name alone could miss.
  EXPECT_EQ(recorded[0].header_count("content-type"), 1u);
  EXPECT_NE(recorded[0].header("accept"), "text/event-stream");
  EXPECT_EQ(recorded[0].header("anthropic-version"), "2023-06-01");
  EXPECT_TRUE(sleeps->taken().empty());

  server.enqueue(ScriptedResponse::sse({{"x"}}));
  auto streamed = stream(request("/v1/messages"));
  ASSERT_TRUE(streamed.result) << streamed.result.error();
  // Index 1 is the streaming call, since the server keeps the plain request before it. Only the
  // streaming form asks for an event stream.
  EXPECT_EQ(server.requests()[1].header("accept"), "text/event-stream");
}

TEST_P(ModelTransportTest, RetriesRetryableStatusesWithTheirDelays) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint16_t, std::string>> answers;  // status, Retry-After
    std::size_t requests;
    std::uint16_t final_status;
    std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> waits;  // bounds
  };
  // Waits fall between attempts, so there is one fewer than there are requests, and a third 429
  // goes back to the caller. Without Retry-After a wait has a jitter range; with it both bounds
  // are equal, as when 120 seconds is capped at 30.
  const std::vector<Case> cases = {
      {"ok_at_once", {{200, ""}}, 1, 200, {}},
      {"503_twice_then_ok", {{503, ""}, {503, ""}, {200, ""}}, 3, 200, {{300ms, 600ms}, {600ms, 900ms}}},
      {"429_three_times", {{429, ""}, {429, ""}, {429, ""}}, 3, 429, {{300ms, 600ms}, {600ms, 900ms}}},
      {"every_retryable_status", {{408, ""}, {425, ""}, {200, ""}}, 3, 200, {{300ms, 600ms}, {600ms, 900ms}}},
      {"502_504", {{502, ""}, {504, ""}, {200, ""}}, 3, 200, {{300ms, 600ms}, {600ms, 900ms}}},
      {"500_not_retried", {{500, ""}}, 1, 500, {}},
      {"400_not_retried", {{400, ""}}, 1, 400, {}},
      {"401_not_retried", {{401, ""}}, 1, 401, {}},
      {"retry_after_5", {{503, "5"}, {200, ""}}, 2, 200, {{5s, 5s}}},
      {"retry_after_120_capped", {{429, "120"}, {200, ""}}, 2, 200, {{30s, 30s}}},
      {"retry_after_0", {{503, "0"}, {200, ""}}, 2, 200, {{0ms, 0ms}}},
      {"retry_after_past_date", {{503, "Wed, 21 Oct 2015 07:28:00 GMT"}, {200, ""}}, 2, 200, {{0ms, 0ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One server and one log serve the whole table, so the count is taken as a difference and the
    // log is cleared for each case.
    const auto before = server.request_count();
    sleeps->delays.clear();
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      // Doubled braces are literal in fmt, so the first body reads {"answer":1}. The number tells
      // which attempt's answer came back.
      auto answer = ScriptedResponse::json(c.answers[i].first, fmt::format(R"({{"answer":{}}})", i + 1));
      if (!c.answers[i].second.empty()) answer = std::move(answer).with_header("Retry-After", c.answers[i].second);
      server.enqueue(std::move(answer));
    }
    auto response = send(request("/v1/messages"));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, c.final_status);
    // After 503, 503 and 200 this must be answer 3: the caller gets the last attempt's body, not
    // an earlier one.
    EXPECT_EQ(response->body, fmt::format(R"({{"answer":{}}})", c.requests));
    EXPECT_EQ(server.request_count() - before, c.requests);
    auto waits = sleeps->taken();
    ASSERT_EQ(waits.size(), c.waits.size());
    for (std::size_t i = 0; i < waits.size(); ++i) {
      EXPECT_GE(waits[i], c.waits[i].first);
      EXPECT_LE(waits[i], c.waits[i].second);
    }
  }
}

TEST_P(ModelTransportTest, StreamingFormFailsOnTheFinalNonSuccessStatus) {
  // The bodies are numbered to show that the error quotes the last of the three attempts, not the
  // first.
  for (int i = 1; i <= 3; ++i) server.enqueue(ScriptedResponse::json(429, fmt::format("busy {}", i)));
  auto streamed = stream(request("/v1/messages"));
  ASSERT_FALSE(streamed.result);
  EXPECT_EQ(streamed.result.error(), "Anthropic streaming request failed with HTTP 429: busy 3");
  EXPECT_EQ(sleeps->taken().size(), 2u);

  // A 400 is final at once, so this call adds a single request to the three before it. Its body is
  // one character over the excerpt limit, and the cut is marked with three dots.
  server.enqueue(ScriptedResponse::json(400, std::string(1001, 'e')));
  streamed = stream(request("/v1/messages", "Google Gemini"));
  ASSERT_FALSE(streamed.result);
  EXPECT_EQ(streamed.result.error(),
            "Google Gemini streaming request failed with HTTP 400: " + std::string(1000, 'e') + "...");
  EXPECT_EQ(server.request_count(), 4u);
}

TEST_P(ModelTransportTest, ConnectFailuresAreRetriedAndThenReported) {
  auto r = request("/v1/messages", "OpenAI");
  // The URL bypasses the fixture's server and points at a closed port, so each attempt fails while
  // connecting, before a request is sent.
  r.url = fmt::format("{}://127.0.0.1:{}/v1/responses", GetParam() ? "https" : "http", net::test::closed_port());
  auto response = send(r);
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().starts_with("OpenAI transport failed after 3 attempt(s): connection failed: "))
      << response.error();
  auto waits = sleeps->taken();
  ASSERT_EQ(waits.size(), 2u);
  // The first wait is checked against its lower bound and the second against its upper one, the
  // outer ends of 300 to 600 ms and 600 to 900 ms.
  EXPECT_GE(waits[0], 300ms);
  EXPECT_LE(waits[1], 900ms);

  auto streamed = stream(r);
  ASSERT_FALSE(streamed.result);
  EXPECT_TRUE(streamed.result.error().starts_with("OpenAI streaming transport failed after 3 attempt(s): "))
      << streamed.result.error();
}

TEST_P(ModelTransportTest, TotalTimeOutAfterConnectingIsNotRetried) {
  client.total_timeout = 1000ms;
  // The answer is due after 5000 ms against a limit of 1000 ms. By then the server has the
  // request, so the client must not send it a second time.
  server.enqueue(ScriptedResponse::json(200, "{}").delayed(5000ms));
  auto response = send(request("/v1/messages"));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().starts_with("Anthropic transport failed after 1 attempt(s): request timed out"))
      << response.error();
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(sleeps->taken().empty());
}

// A stream is bounded by silence, not by its length; a plain request keeps
// its bound on the whole exchange.
TEST_P(ModelTransportTest, StreamsEndOnSilenceAndPlainRequestsOnTheirTotalTime) {
  client.total_timeout = 600ms;
  client.stream_idle_timeout = 600ms;
  std::vector<SseOut> events;
  // One digit each keeps the events equally long: 15 bytes, 120 in all. The piece size below is
  // then 120 / 8 + 1 = 16, which gives eight pieces.
  for (int i = 0; i < 8; ++i) events.push_back({fmt::format("{{\"n\":{}}}", i)});
  const auto text = testing::sse_text(events);
  // Eight pieces 150 ms apart: over 1 s in all, never 600 ms without a byte.
  const auto live = [&] { return ScriptedResponse::sse(events).split_every(text.size() / 8 + 1).delayed(0ms, 150ms); };

  server.enqueue(live());
  auto streamed = stream(request("/v1/messages"));
  ASSERT_TRUE(streamed.result) << streamed.result.error();
  EXPECT_EQ(streamed.events.size(), 8u);

  server.enqueue(live());
  // The same pacing that the stream survived takes about 1050 ms, past the 600 ms that a plain
  // request gets for its whole exchange.
  auto plain = send(request("/v1/messages"));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().starts_with("response could not be read: request timed out")) << plain.error();

  // Silence after the first event ends the stream; what came stays handed on.
  server.enqueue(ScriptedResponse::sse(events).split_at({text.size() / 8 + 1}).delayed(0ms, 3000ms));
  auto silent = stream(request("/v1/messages"));
  ASSERT_FALSE(silent.result);
  EXPECT_EQ(silent.result.error(),
            "Anthropic streaming response could not be read: request timed out: nothing received for 600 ms");
  // The cut at 16 bytes falls one byte into the second event, so only the first was complete when
  // the silence began.
  EXPECT_EQ(silent.events.size(), 1u);

  // Silence before the answer's head: the attempt fails and is not repeated.
  server.enqueue(ScriptedResponse::sse(events).delayed(3000ms));
  auto no_head = stream(request("/v1/messages"));
  ASSERT_FALSE(no_head.result);
  EXPECT_EQ(no_head.result.error(),
            "Anthropic streaming transport failed after 1 attempt(s): request timed out: nothing received for 600 ms");
  // Four calls and four requests: neither kind of timeout led to another attempt.
  EXPECT_EQ(server.request_count(), 4u);
  EXPECT_TRUE(sleeps->taken().empty());
  EXPECT_TRUE(net::test::permits_all_free());
}

TEST_P(ModelTransportTest, HeaderInjectionAndBadUrlsAreRefusedBeforeSending) {
  // Sent as it stands, the first value would add a header line of its own. The second gives its
  // length, 10, because a string built from the bare literal would stop before the NUL. The third
  // has the line feed in the name, yet is reported with the same text.
  const std::vector<net::HttpHeaders> bad = {
      {{"x-api-key", "sk-secret\r\nx-injected: yes"}},
      {{"x-api-key", std::string("sk-secret\0", 10)}},
      {{"x-api-key\n", "sk-secret"}},
  };
  for (const auto& headers : bad) {
    auto r = request("/v1/messages");
    r.headers = headers;
    auto response = send(r);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "Anthropic transport failed after 1 attempt(s): invalid header value");
    auto streamed = stream(r);
    ASSERT_FALSE(streamed.result);
    EXPECT_EQ(streamed.result.error(), "Anthropic streaming transport failed after 1 attempt(s): invalid header value");
  }
  for (const char* url : {"not a url", "ftp://127.0.0.1/v1/messages"}) {
    auto r = request("/v1/messages");
    r.url = url;
    auto response = send(r);
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().starts_with("Anthropic transport failed after 1 attempt(s): invalid request: "))
        << response.error();
  }
  // The server saw nothing, so the bad headers and URLs were refused on the client's side. The
  // empty log shows they were not tried again either.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(sleeps->taken().empty());
  EXPECT_TRUE(net::test::permits_all_free());
}

TEST_P(ModelTransportTest, WholeBodyLimitAndUtf8) {
  // A body of exactly the limit is still accepted; the next answer is one byte longer and fails.
  const std::string exact(MODEL_RESPONSE_LIMIT_BYTES, 'a');
  server.enqueue(ScriptedResponse::text(200, exact));
  auto response = send(request("/v1/messages"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body.size(), MODEL_RESPONSE_LIMIT_BYTES);

  // Pieces of 1 MiB make the body arrive in many parts, so the limit has to be kept over their
  // sum. The last piece is the single byte too many.
  server.enqueue(ScriptedResponse::text(200, exact + "a").split_every(1 << 20));
  response = send(request("/v1/messages"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "response exceeded the 16777216-byte safety limit");

  // The byte FF cannot occur in UTF-8. Counting from 0 it follows a and b, hence index 2. The
  // encoding failure is reported even though the status is 500.
  server.enqueue(ScriptedResponse::text(500, "ab\xFF"));
  response = send(request("/v1/messages"));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().starts_with("response was not UTF-8: ")) << response.error();
  EXPECT_NE(response.error().find("index 2"), std::string::npos) << response.error();

  server.enqueue(ScriptedResponse::text(200, ""));
  response = send(request("/v1/messages"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "");
  EXPECT_TRUE(net::test::permits_all_free());
}

TEST_P(ModelTransportTest, StreamSplitAnywhereGivesTheSameEvents) {
  // Data of two lines travels as two data fields and is joined again with a newline. The third
  // event has a name but empty data, and is delivered all the same.
  const std::vector<SseOut> events = {{"{\"a\":1}", "start"}, {"line one\nline two"}, {"", "ping"}};
  const std::vector<SseEvent> expected = {
      {"{\"a\":1}", "start"}, {"line one\nline two", std::nullopt}, {"", "ping"}};
  for (auto end : {LineEnd::lf, LineEnd::crlf}) {
    const auto text = testing::sse_text(events, end);
    // Pieces of one byte put a cut at every possible place, including between the CR and LF of a
    // line end. The last size sends the whole text at once.
    for (std::size_t size : {std::size_t{1}, std::size_t{3}, std::size_t{7}, text.size()}) {
      SCOPED_TRACE(fmt::format("piece size {}", size));
      server.enqueue(ScriptedResponse::sse(events, end).split_every(size));
      auto streamed = stream(request("/v1/messages"));
      ASSERT_TRUE(streamed.result) << streamed.result.error();
      EXPECT_EQ(*streamed.result, 200);
      EXPECT_EQ(streamed.events, expected);
    }
  }
}

TEST_P(ModelTransportTest, StreamWithoutClosingBlankLineDeliversItsLastEvent) {
  // Nothing closes the second event here, so the end of the body has to deliver it.
  server.enqueue(ScriptedResponse::text(200, "data: one\n\ndata: two", "text/event-stream"));
  auto streamed = stream(request("/v1/messages"));
  ASSERT_TRUE(streamed.result) << streamed.result.error();
  ASSERT_EQ(streamed.events.size(), 2u);
  EXPECT_EQ(streamed.events[1].data, "two");
}

TEST_P(ModelTransportTest, BrokenStreamKeepsDeliveredEventsAndIsNotRepeated) {
  // Each of the first two events takes 11 bytes with its blank line, so the cuts at 11 and 22 fall
  // on event boundaries. Both have fully arrived when the connection drops.
  server.enqueue(ScriptedResponse::sse({{"one"}, {"two"}, {"three"}}).split_at({11, 22}).dropped_after(2));
  auto streamed = stream(request("/v1/messages"));
  ASSERT_FALSE(streamed.result);
  EXPECT_TRUE(streamed.result.error().starts_with("Anthropic streaming response could not be read: "))
      << streamed.result.error();
  ASSERT_EQ(streamed.events.size(), 2u);
  EXPECT_EQ(streamed.events[1].data, "two");
  // The events were already handed to the caller, and a second attempt would deliver them again.
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(net::test::permits_all_free());
}

TEST_P(ModelTransportTest, ParserAndReaderFailuresEndTheCallUnchanged) {
  server.enqueue(ScriptedResponse::sse({{"one"}, {"two"}}));
  std::size_t seen = 0;
  // Calls the client directly because the stream helper's callback always succeeds. Two events are
  // sent, but the handler's error on the first ends the call, and its text comes back without a
  // label in front.
  auto result = run_model_stream_blocking(client, request("/v1/messages"), {},
                                          [&](SseEvent) -> std::expected<void, std::string> {
                                            ++seen;
                                            return std::unexpected(std::string("parser says no"));
                                          });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "parser says no");
  EXPECT_EQ(seen, 1u);

  // The field name, colon and blank take indexes 0 to 5, so the invalid byte is at index 6.
  server.enqueue(ScriptedResponse::text(200, "data: \xFE\n\n", "text/event-stream"));
  auto streamed = stream(request("/v1/messages"));
  ASSERT_FALSE(streamed.result);
  EXPECT_NE(streamed.result.error().find("index 6"), std::string::npos) << streamed.result.error();
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_P(ModelTransportTest, CancellingMidStreamEndsTheCallWithTheLabel) {
  // The first event with its blank line is 13 bytes, so it arrives whole while the second is held
  // back for 5 s. The cancel comes from inside the handler, on the thread that runs the call.
  server.enqueue(ScriptedResponse::sse({{"first"}, {"second"}}).split_at({13}).delayed(0ms, 5000ms));
  async::CancellationToken cancel;
  auto streamed = stream(request("/v1/messages", "OpenAI"), cancel, [&](const SseEvent&) { cancel.cancel(); });
  ASSERT_FALSE(streamed.result);
  EXPECT_EQ(streamed.result.error(), "operation.cancelled: OpenAI request cancelled");
  // The cancelling event is still kept, because the handler stores it after the hook and then
  // returns success.
  ASSERT_EQ(streamed.events.size(), 1u);
  EXPECT_TRUE(net::test::permits_all_free());
}

// The calling thread drives the transfer: a cancel from elsewhere must reach
// it wherever it waits. A held answer would outlast the test's bound, which
// then says so instead of the cancellation.
TEST_P(ModelTransportTest, CancellingWhileWaitingForTheAnswerOrBetweenAttempts) {
  client.total_timeout = 20s;
  client.stream_idle_timeout = 20s;
  // in_body tells whether the first part of the answer gets through before the server holds the
  // rest; otherwise not even the head arrives. A plain call cancelled in its body has a text
  // without the provider's label.
  struct Case {
    const char* name;
    bool streamed;
    bool in_body;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"plain_head", false, false, "operation.cancelled: Anthropic request cancelled"},
      {"plain_body", false, true, "operation.cancelled: response read cancelled"},
      {"stream_head", true, false, "operation.cancelled: Anthropic request cancelled"},
      {"stream_body", true, true, "operation.cancelled: Anthropic request cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server of its own: a release lets every later held answer go.
    FakeProviderServer held({.tls = GetParam()});
    // held keeps back the entire answer, while held_after(1) lets the first piece out. For the
    // stream that is the first event's 13 bytes; for the plain body it is 10 bytes, which end
    // inside the first JSON string.
    if (!c.in_body)
      held.enqueue(ScriptedResponse::json(200, "{}").held());
    else if (c.streamed)
      held.enqueue(ScriptedResponse::sse({{"first"}, {"second"}}).split_at({13}).held_after(1));
    else
      held.enqueue(ScriptedResponse::json(200, R"({"a":"first","b":"second"})").split_at({10}).held_after(1));
    auto r = request("/v1/messages");
    r.url = held.url("/v1/messages");
    async::CancellationToken cancel;
    // Set by the stream's event hook. That hook runs once, since the second event stays held;
    // setting a promise twice would throw.
    std::promise<void> first_event;
    std::thread canceller([&] {
      held.wait_for_in_flight(1, 5s);
      // Past the first part, when one is sent.
      if (c.in_body && c.streamed) first_event.get_future().wait_for(5s);
      // A plain call reports nothing until its body is complete, so there is no signal to wait
      // for. The pause gives the first piece time to arrive.
      if (c.in_body && !c.streamed) std::this_thread::sleep_for(100ms);
      cancel.cancel();
    });
    std::string error;
    if (c.streamed) {
      auto streamed = stream(r, cancel, [&](const SseEvent&) { first_event.set_value(); });
      EXPECT_FALSE(streamed.result);
      if (!streamed.result) error = streamed.result.error();
      // When the head was held no event can have come; in the body case the first one was
      // delivered before the cancel.
      EXPECT_EQ(streamed.events.size(), c.in_body ? 1u : 0u);
    } else {
      auto response = send(r, cancel);
      EXPECT_FALSE(response);
      if (!response) error = response.error();
    }
    // The thread refers to this iteration's token, promise and server, so it must end before they
    // do. Destroying a joinable std::thread would end the process.
    canceller.join();
    held.release_held();
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(held.request_count(), 1u);
    EXPECT_TRUE(net::test::permits_all_free());
  }

  // The hook cancels from inside the retry wait, which puts the cancel after the first answer and
  // before a second attempt. Copies of the token share one state, so cancelling the captured copy
  // reaches the one the request holds.
  async::CancellationToken between;
  client.sleep = [between](std::chrono::steady_clock::duration delay, async::CancellationToken token) {
    between.cancel();
    return net::sleep_unless_cancelled(delay, std::move(token));
  };
  server.enqueue(ScriptedResponse::json(503, "{}"));
  auto response = send(request("/v1/messages"), between);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "operation.cancelled: retry cancelled");
  // A second attempt would have raised this count.
  EXPECT_EQ(server.request_count(), 1u);
}

// Each request runs on the thread that asks, yet the next one to the same
// provider, from whichever thread, goes over the connection left open.
TEST_P(ModelTransportTest, RequestsFromAnyThreadGoOverOneKeptConnection) {
  // Plain and streamed calls alternate, so a connection used by one kind has to be usable by the
  // other.
  for (int i = 0; i < 4; ++i) {
    const bool streamed = i % 2 == 1;
    if (streamed)
      server.enqueue(ScriptedResponse::sse({{"x"}}));
    else
      server.enqueue(ScriptedResponse::json(200, R"({"id":"msg"})"));
    std::thread asker([&] {
      if (streamed) {
        auto out = stream(request("/v1/messages"));
        EXPECT_TRUE(out.result) << out.result.error();
      } else {
        auto response = send(request("/v1/messages"));
        EXPECT_TRUE(response) << response.error();
      }
    });
    // Joining before the next round keeps the requests from overlapping; two at the same time
    // could not share one HTTP/1.1 connection.
    asker.join();
  }
  EXPECT_EQ(server.request_count(), 4u);
  EXPECT_EQ(server.connections(), 1u);
}

TEST_P(ModelTransportTest, RecordedStreamsReplaySplitIntoTheirEvents) {
  // named tells whether the recorded stream gives its events names or only data.
  struct Case {
    const char* file;
    bool named;
  };
  const std::vector<Case> cases = {
      {"anthropic-messages/anthropic-text.chunks.txt", true},
      {"openai-responses/azure-tool-call.1.chunks.txt", false},
      {"gemini/google-text.chunks.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto path = testing::recordings_folder() / c.file;
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    // The recording has one payload on each line that is not empty, so these lines are both the
    // expected data and the expected event count.
    std::vector<std::string> payloads;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) payloads.push_back(line);
    }
    // Five-byte pieces cut through field names, JSON text and line ends, so the events must be put
    // together over many reads.
    server.enqueue(ScriptedResponse::replay_stream(path, LineEnd::crlf).split_every(5));
    auto streamed = stream(request("/v1/messages"));
    ASSERT_TRUE(streamed.result) << streamed.result.error();
    ASSERT_EQ(streamed.events.size(), payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      EXPECT_EQ(streamed.events[i].data, payloads[i]);
      if (c.named) {
        // For the named stream, the event name is expected to repeat the type member inside the
        // payload.
        EXPECT_EQ(streamed.events[i].event, nlohmann::json::parse(payloads[i]).at("type").get<std::string>());
      } else {
        EXPECT_EQ(streamed.events[i].event, std::nullopt);
      }
    }
  }
  server.enqueue(ScriptedResponse::replay_body(testing::recordings_folder() / "anthropic-messages/anthropic-text.json"));
  auto whole = send(request("/v1/messages"));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(nlohmann::json::parse(whole->body).at("type"), "message");
}

TEST_P(ModelTransportTest, WrongCredentialGetsTheProvidersRefusal) {
  auto r = request("/v1/messages");
  // Replaces all the headers, the version header included. No answer is queued: the 401 comes from
  // the server's own credential check.
  r.headers = {{"x-api-key", "wrong"}};
  auto response = send(r);
  // For a plain call a refusal is an ordinary response with its status, not an error.
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 401);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_P(ModelTransportTest, RedirectsAreOrdinaryAnswersAndNeverFollowed) {
  // A follow would reach the empty queue and come back as a 500.
  for (std::uint16_t status : {301, 302, 303, 307, 308}) {
    for (const char* path : {"/v1/messages", "/v1/messages/count_tokens"}) {
      SCOPED_TRACE(fmt::format("{} {}", status, path));
      const auto before = server.request_count();
      // Location points back at this same server, so a followed redirect would show up among its
      // recorded requests.
      server.enqueue(ScriptedResponse::text(status, "moved").with_header("Location", server.url("/elsewhere")));
      auto response = send(request(path));
      ASSERT_TRUE(response) << response.error();
      EXPECT_EQ(*response, (ModelHttpResponse{status, "moved"}));

      server.enqueue(ScriptedResponse::text(status, "moved").with_header("Location", server.url("/elsewhere")));
      auto streamed = stream(request(path));
      ASSERT_FALSE(streamed.result);
      // A plain call returns the redirect as its response, while the streaming form has no events
      // to give and reports the status as a failure.
      EXPECT_EQ(streamed.result.error(), fmt::format("Anthropic streaming request failed with HTTP {}: moved", status));
      EXPECT_TRUE(streamed.events.empty());

      auto recorded = server.requests();
      ASSERT_EQ(recorded.size() - before, 2u);
      // Only this round's two requests are looked at. Each must have gone to the path asked for,
      // not to the one in Location.
      for (std::size_t i = before; i < recorded.size(); ++i) EXPECT_EQ(recorded[i].path, path);
    }
  }
  EXPECT_TRUE(sleeps->taken().empty());
}

TEST_P(ModelTransportTest, ApiKeyNeverAppearsInErrorsOrDiagnostics) {
  const std::string key = "sk-leakcheck-5b8e1d7a";
  // This server has a key of its own, so the text searched for below belongs to this test alone.
  FakeProviderServer keyed_server({.tls = GetParam(), .api_key = key});
  auto keyed = [&](const std::string& path, net::HttpHeaders headers) {
    auto r = request(path);
    r.url = keyed_server.url(path);
    r.headers = std::move(headers);
    return r;
  };
  struct Case {
    const char* name;
    ModelHttpRequest request;
  };
  // A copy with a good key but a closed port, so that this case fails while connecting and not on
  // the credential.
  auto refused = keyed("/v1/messages", {{"x-api-key", key}});
  refused.url = fmt::format("{}://127.0.0.1:{}/v1/messages", GetParam() ? "https" : "http", net::test::closed_port());
  const std::vector<Case> cases = {
      {"connection_refused", refused},
      {"cr_lf_in_value", keyed("/v1/messages", {{"x-api-key", key + "\r\nx-injected: yes"}})},
      {"nul_in_value", keyed("/v1/messages", {{"x-api-key", key + std::string(1, '\0')}})},
      {"lf_in_name", keyed("/v1/messages", {{"x-api-key\n", key}})},
      {"authorization_header", keyed("/v1/messages", {{"authorization", "Bearer " + key + "\r"}})},
      {"timed_out", keyed("/v1/messages", {{"x-api-key", key}})},
      {"wrong_key_401", keyed("/v1/messages", {{"x-api-key", key + "-revoked"}})},
  };
  // Short limits, because the timed_out case waits for them once per form against an answer that
  // is held.
  client.total_timeout = 300ms;
  client.stream_idle_timeout = 300ms;
  std::vector<std::string> errors;
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    // The string_view compares characters; == on two const char pointers would compare addresses.
    const bool times_out = std::string_view(c.name) == "timed_out";
    for (bool streaming : {false, true}) {
      if (times_out) keyed_server.enqueue(ScriptedResponse::json(200, "{}").held());
      if (streaming) {
        auto streamed = stream(c.request);
        EXPECT_FALSE(streamed.result) << c.name;
        if (!streamed.result) errors.push_back(streamed.result.error());
      } else {
        auto response = send(c.request);
        // Only the plain call with the wrong key gets a response, the server's 401. In the
        // streaming form that status is an error like the others.
        if (response) {
          EXPECT_EQ(response->status, 401) << c.name;
        } else {
          errors.push_back(response.error());
        }
      }
    }
  }
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  keyed_server.release_held();
  // Seven cases in two forms make 14 calls, and the plain 401 is the one without an error, so 13
  // are expected. The count keeps the loop below from passing on an empty list.
  EXPECT_EQ(errors.size(), 2 * cases.size() - 1);
  for (const auto& error : errors) {
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find(key), std::string::npos) << error;
    // Searching for the key's tail as well catches a text that shows just the end of it.
    EXPECT_EQ(error.find("5b8e1d7a"), std::string::npos) << error;
  }
  EXPECT_EQ(diagnostics.find("5b8e1d7a"), std::string::npos) << diagnostics;
  EXPECT_TRUE(net::test::permits_all_free());
}

// Runs every test of the suite twice, with false and true, and names the runs by their scheme.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, ModelTransportTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "https" : "http"; });

}  // namespace
}  // namespace morvane::model
