/*
 * Exercises the HTTP engine end to end against scripted local servers, over plain HTTP and TLS,
 * both through the engine's thread and through its blocking reader. Most tests queue answers on a
 * server, fill in a request and let a helper start it, wait for the head and collect chunks; they
 * then compare the result with what the server recorded. Tests of cancelling, pausing and process
 * exit hold the exchange themselves, because they must act between those steps. The engine, its
 * extra CA setting and the permits are shared between tests, so a test that changes the setting
 * puts it back, and several end by checking that the permits are free.
 */
#include "net/http_engine.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <openssl/crypto.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <tuple>

#include "net/net_test_support.hpp"

namespace morvane::net {
namespace {

using testing::FakeProviderServer;
using testing::ScriptedResponse;
using namespace std::chrono_literals;

struct Fetched {
  HttpHead head;
  std::string body;
  // Kept beside the joined body so that a test can also check where the pieces were cut.
  std::vector<std::string> chunks;
};

// How a request is started: handed to the engine thread, or run by its
// blocking reader.
enum class Start { engine, blocking };

// Takes one permit per request and moves it into the engine. The exchange has to be dropped before
// a test can expect the permits to be free again.
std::expected<std::unique_ptr<HttpExchange>, HttpError> start(HttpRequest request, Start mode) {
  return mode == Start::engine ? HttpEngine::shared().start(std::move(request), test::take_permit())
                               : HttpEngine::shared().start_blocking(std::move(request), test::take_permit());
}

std::string mode_name(Start mode) { return mode == Start::engine ? "engine" : "blocking"; }

// Reads the head first, then chunks until an empty optional marks the end of the body. An error at
// any step discards what was read so far, so a broken transfer can't pass for a short body. The
// exchange is destroyed on return, before the caller looks at the permits.
std::expected<Fetched, HttpError> fetch(HttpRequest request, Start mode = Start::engine) {
  auto exchange = start(std::move(request), mode);
  if (!exchange) return std::unexpected(exchange.error());
  auto head = (*exchange)->wait_head();
  if (!head) return std::unexpected(head.error());
  Fetched fetched{std::move(*head), {}, {}};
  for (;;) {
    auto chunk = (*exchange)->wait_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) return fetched;
    fetched.body += **chunk;
    fetched.chunks.push_back(**chunk);
  }
}

// Whether the engine's thread is still among the process's threads.
bool engine_thread_alive() {
  // Linux lists one directory per thread here and keeps the thread's name in "comm", cut to 15
  // characters. The name sought has 12, so it can be compared whole.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread may end between the listing and the read; getline then fails and the entry is
    // passed over.
    if (std::getline(comm, name) && name == "morvane-http") return true;
  }
  return false;
}

// A stream given up just before the exit left the engine thread closing its
// TLS connection while OpenSSL's exit handler freed the locks under it.
TEST(HttpEngineExit, TheEngineThreadHasEndedBeforeOpenSslCleansUp) {
  // This style runs the test binary anew for the child instead of going on from a bare fork. The
  // child thus starts its own engine, rather than inheriting the state of one whose thread did not
  // survive the fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Exit handlers run in reverse order: the engine's (registered when
        // it starts below), then this check, then OpenSSL's.
        OPENSSL_init_crypto(0, nullptr);
        std::atexit([] {
          const auto deadline = std::chrono::steady_clock::now() + 5s;
          while (engine_thread_alive()) {
            // Exit codes tell the outcomes apart: 3 means the thread outlived its 5 seconds, 2
            // that the setup failed, 0 success. _Exit is needed because calling exit again from
            // within an exit handler is undefined.
            if (std::chrono::steady_clock::now() > deadline) std::_Exit(3);
            std::this_thread::sleep_for(1ms);
          }
        });
        test::trust_test_ca();
        FakeProviderServer server({.tls = true});
        server.enqueue(ScriptedResponse::json(200, "{}").held());
        HttpRequest request;
        request.method = "GET";
        request.url = server.url("/held");
        auto exchange = HttpEngine::shared().start(std::move(request), test::take_permit());
        if (!exchange || !server.wait_for_in_flight(1, 10s)) std::_Exit(2);
        exchange->reset();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A blocking reader on another thread is still waiting inside libcurl when
// the process exits: the exit must stop it before OpenSSL frees its tables.
TEST(HttpEngineExit, ABlockingReaderStillWaitingDoesNotOutliveOpenSsl) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test::trust_test_ca();
        FakeProviderServer server({.tls = true});
        server.enqueue(ScriptedResponse::json(200, "{}").held());
        HttpRequest request;
        request.url = server.url("/held");
        std::thread reader([&] {
          auto exchange = HttpEngine::shared().start_blocking(std::move(request), test::take_permit());
          if (exchange) (void)(*exchange)->wait_head();
        });
        reader.detach();
        if (!server.wait_for_in_flight(1, 10s)) std::_Exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

class HttpEngineTest : public ::testing::TestWithParam<std::tuple<bool, Start>> {
 protected:
  // Set for the plain runs too; the TLS runs need it, as the server's certificate is not accepted
  // without the test CA.
  void SetUp() override { test::trust_test_ca(); }
  bool tls() const { return std::get<0>(GetParam()); }
  Start mode() const { return std::get<1>(GetParam()); }
};

TEST_P(HttpEngineTest, SendsMethodHeadersBodyAndReadsTheAnswer) {
  FakeProviderServer server({.tls = tls()});
  server.enqueue(ScriptedResponse::json(201, R"({"ok":true})")
                     .with_header("X-Repeat", "one")
                     .with_header("X-Repeat", "two"));
  HttpRequest request;
  request.method = "POST";
  request.url = server.url("/v1/things?x=1");
  // A repeated name must arrive twice, not merged or overwritten. The empty value is a case of its
  // own: libcurl reads a header line with nothing after the colon as an order to leave that header
  // out.
  request.headers = {{"x-first", "1"}, {"x-empty", ""}, {"x-first", "2"}};
  request.body = "payload";
  auto fetched = fetch(request, mode());
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->head.status, 201);
  EXPECT_EQ(fetched->body, R"({"ok":true})");
  EXPECT_EQ(fetched->head.url, server.url("/v1/things?x=1"));
  int repeats = 0;
  // Each match adds 1, so the sum shows that repeated answer headers stay separate entries.
  for (const auto& header : fetched->head.headers) repeats += header.name == "X-Repeat";
  EXPECT_EQ(repeats, 2);

  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].target, "/v1/things?x=1");
  EXPECT_EQ(recorded[0].body, "payload");
  EXPECT_EQ(recorded[0].tls, tls());
  EXPECT_EQ(recorded[0].header_count("x-first"), 2u);
  EXPECT_EQ(recorded[0].header("x-empty"), "");
  EXPECT_FALSE(recorded[0].header("expect").has_value());
}

// Compressed bodies are offered unless the request turns them off, and a
// bodiless request carries no "Expect" of any kind.
TEST_P(HttpEngineTest, OffersCompressionUnlessTurnedOff) {
  FakeProviderServer server({.tls = tls()});
  // The order matters: the checks below take recorded[0] as the compressed request and recorded[1]
  // as the plain one.
  for (const bool compressed : {true, false}) {
    server.enqueue(ScriptedResponse::json(200, "{}"));
    HttpRequest request;
    request.url = server.url("/card");
    request.accept_compressed = compressed;
    auto fetched = fetch(request, mode());
    ASSERT_TRUE(fetched) << fetched.error().message;
  }
  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_TRUE(recorded[0].header("accept-encoding").has_value());
  EXPECT_FALSE(recorded[1].header("accept-encoding").has_value());
  for (const auto& sent : recorded) EXPECT_FALSE(sent.header("expect").has_value());
}

// A body of numbered lines, so that a piece lost, repeated or out of place shows.
std::string numbered_body(std::size_t bytes, char tag) {
  std::string body;
  body.reserve(bytes + 16);
  // A line is 11 bytes: tag, nine digits, newline. The loop may overshoot by up to 10 bytes, which
  // the reserve allows for and the resize cuts off. For 65536 bytes it writes 5958 lines, 65538
  // bytes, and drops the last two.
  for (std::size_t i = 0; body.size() < bytes; ++i) body += fmt::format("{}{:09d}\n", tag, i);
  body.resize(bytes);
  return body;
}

// Requests of different shapes in a row to one origin (one kept handle on
// the blocking path): none inherits another's method, body,
// headers or options. Bodies past 64 KB, and past the upload buffer, arrive
// whole between small ones.
TEST_P(HttpEngineTest, RequestsInARowKeepTheirOwnMethodBodyAndHeaders) {
  FakeProviderServer server({.tls = tls()});
  struct Case {
    std::string method;
    std::string body;
    bool compressed;
    std::string header;
  };
  // Neighbours are chosen so that a leftover setting shows. A GET right after HEAD would lose its
  // answer's body if "no body" stuck, and an empty POST after GET would turn into a GET. The sizes
  // include exactly 65536 bytes and one of 3 MiB + 7, which does not end on a round buffer
  // boundary.
  const std::vector<Case> cases = {
      {"GET", "", true, "a"},       {"POST", "first", true, "b"}, {"POST", "second", true, "c"},
      {"HEAD", "", true, "d"},      {"GET", "", false, "e"},      {"GET", "", false, "f"},
      {"POST", "", true, "g"},      {"PUT", "put-body", true, "h"}, {"DELETE", "", true, "i"},
      {"GET", "", true, "j"},
      {"POST", numbered_body(96 * 1024, 'k'), true, "k"},
      {"POST", numbered_body(3 * 1024 * 1024 + 7, 'l'), true, "l"},
      {"POST", "small", true, "m"},
      {"PUT", numbered_body(200 * 1024, 'n'), true, "n"},
      {"POST", numbered_body(65536, 'o'), true, "o"},
  };
  for (const auto& c : cases) {
    // The fake writes a body even for HEAD: an empty one keeps the connection sound.
    server.enqueue(ScriptedResponse::json(200, c.method == "HEAD" ? "" : R"({"ok":true})"));
    HttpRequest request;
    request.method = c.method;
    request.url = server.url("/shape");
    request.body = c.body;
    request.accept_compressed = c.compressed;
    // The timeout changes along with the compression flag, so cases "e" and "f" differ from their
    // neighbours in more than one option.
    request.total_timeout = c.compressed ? 20s : 30s;
    request.headers = {{"x-case", c.header}};
    auto fetched = fetch(request, mode());
    ASSERT_TRUE(fetched) << c.header << ": " << fetched.error().message;
    EXPECT_EQ(fetched->body, c.method == "HEAD" ? "" : R"({"ok":true})") << c.header;
  }
  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(recorded[i].method, c.method) << c.header;
    // Compared as a bool, so that a failure prints the size and not megabytes of body.
    EXPECT_TRUE(recorded[i].body == c.body) << c.header << ": " << recorded[i].body.size() << " bytes";
    EXPECT_EQ(recorded[i].header("x-case"), c.header);
    // A header list carried over from the request before would show up as a second entry.
    EXPECT_EQ(recorded[i].header_count("x-case"), 1u) << c.header;
    EXPECT_EQ(recorded[i].header("accept-encoding").has_value(), c.compressed) << c.header;
    // libcurl adds "Expect: 100-continue" to larger uploads of its own accord and then holds the
    // body back for the server's go-ahead, so the big bodies are the telling cases here.
    EXPECT_FALSE(recorded[i].header("expect").has_value()) << c.header;
  }
}

TEST_P(HttpEngineTest, BodyArrivesAsTheServerFlushesIt) {
  FakeProviderServer server({.tls = tls()});
  // Offsets 6 and 13 cut the text after each bar: "first|", "second|", "third". The 50 ms between
  // the pieces keep them from arriving as one.
  server.enqueue(ScriptedResponse::text(200, "first|second|third").split_at({6, 13}).delayed(0ms, 50ms));
  HttpRequest request;
  request.url = server.url("/stream");
  auto fetched = fetch(request, mode());
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->body, "first|second|third");
  // At least three, not exactly: the network may cut a piece further, but pieces sent apart must
  // not be held back and joined.
  ASSERT_GE(fetched->chunks.size(), 3u);
  EXPECT_EQ(fetched->chunks.front(), "first|");
}

// Later requests to the same origin go over the connection the first left
// open, whichever thread sends them.
TEST_P(HttpEngineTest, ConnectionsAreReusedAcrossRequestsAndThreads) {
  FakeProviderServer server({.tls = tls()});
  for (int i = 0; i < 3; ++i) server.enqueue(ScriptedResponse::json(200, "{}"));
  HttpRequest request;
  request.url = server.url("/again");
  // The helper reads to the end of the body, which is what leaves the connection free for the next
  // request.
  ASSERT_TRUE(fetch(request, mode()));
  std::thread other([&] { EXPECT_TRUE(fetch(request, mode())); });
  other.join();
  ASSERT_TRUE(fetch(request, mode()));
  EXPECT_EQ(server.request_count(), 3u);
  // One connection for three requests from two threads shows that open connections are not tied to
  // the thread that made them.
  EXPECT_EQ(server.connections(), 1u);
}

// Two flags times two modes give four runs, named like "https_blocking"; test names may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    PlainAndTls, HttpEngineTest, ::testing::Combine(::testing::Bool(), ::testing::Values(Start::engine, Start::blocking)),
    [](const auto& info) { return (std::get<0>(info.param) ? "https_" : "http_") + mode_name(std::get<1>(info.param)); });

// The awaitable reads would wait for a driver nobody moves.
TEST(HttpEngine, ABlockingExchangeRefusesTheAwaitableReads) {
  FakeProviderServer server;
  server.enqueue(ScriptedResponse::json(200, "{}"));
  HttpRequest request;
  request.url = server.url("/");
  auto exchange = HttpEngine::shared().start_blocking(request, test::take_permit());
  ASSERT_TRUE(exchange);
  auto head = test::run((*exchange)->head(async::CancellationToken()));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, HttpErrorKind::invalid_request);
  auto chunk = test::run((*exchange)->next_chunk(async::CancellationToken()));
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().kind, HttpErrorKind::invalid_request);
  // The two refusals must leave the exchange intact: the blocking read still gets its head
  // afterwards.
  ASSERT_TRUE((*exchange)->wait_head());
  exchange->reset();
  EXPECT_TRUE(test::permits_all_free());
}

TEST(HttpEngine, HeaderWithLineBreakOrNulIsRefusedAndNeverSent) {
  FakeProviderServer server;
  // The strings with a NUL are built with explicit lengths, 8 and 5, because a plain literal would
  // be cut at the NUL and the case would test nothing. Line breaks and NULs in a name count as
  // well, and are reported with the same message as those in a value.
  const std::vector<HttpHeaders> bad = {
      {{"x-api-key", "secret\r\nx-injected: 1"}},
      {{"x-api-key", "secret\nx"}},
      {{"x-api-key", std::string("secret\0x", 8)}},
      {{"x-api-key\r\nx-injected", "secret"}},
      {{std::string("x-a\0b", 5), "secret"}},
      // A line break anywhere is told before a bad name earlier on.
      {{"x bad", "v"}, {"x-api-key", "a\rb"}},
  };
  for (const auto& headers : bad) {
    HttpRequest request;
    request.url = server.url("/v1/responses");
    request.headers = headers;
    // The refusal comes from start itself, so there is no exchange to wait on.
    auto refused = HttpEngine::shared().start(request, test::take_permit());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::invalid_request);
    // The exact match also makes sure that the message does not quote the header, whose value may
    // be a key.
    EXPECT_EQ(refused.error().message, "invalid header value");
  }
  HttpRequest spaced;
  spaced.url = server.url("/");
  spaced.headers = {{"x bad", "v"}};
  auto refused = HttpEngine::shared().start(spaced, test::take_permit());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid header name");
  EXPECT_EQ(server.request_count(), 0u);
  // Permits handed over with refused requests must come back too.
  EXPECT_TRUE(test::permits_all_free());
}

TEST(HttpEngine, ConnectionFailuresAreToldApart) {
  test::trust_test_ca();
  HttpRequest refused;
  refused.url = fmt::format("http://127.0.0.1:{}/", test::closed_port());
  auto no_listener = fetch(refused);
  ASSERT_FALSE(no_listener);
  EXPECT_EQ(no_listener.error().kind, HttpErrorKind::connect);
  // Connect errors form a group of their own: no connection was ready, so the request can't have
  // reached the server. The cases below fall on either side of that line.
  EXPECT_TRUE(no_listener.error().is_connect_error());

  FakeProviderServer server({.tls = true});
  ASSERT_TRUE(HttpEngine::shared().set_extra_ca_file(""));
  HttpRequest untrusted;
  untrusted.url = server.url("/");
  auto tls = fetch(untrusted);
  // Puts the test CA back before the assertions. A failing ASSERT returns at once, and later TLS
  // tests would then run without it.
  test::trust_test_ca();
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().kind, HttpErrorKind::tls);
  EXPECT_TRUE(tls.error().is_connect_error());

  server.enqueue(ScriptedResponse::json(200, "{}").delayed(5000ms));
  HttpRequest slow;
  slow.url = server.url("/");
  slow.total_timeout = 1000ms;
  auto timed_out = fetch(slow);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, HttpErrorKind::timeout);
  // The connection stood when the 1 s limit ran out against a 5 s delay, so the server may already
  // have acted on the request.
  EXPECT_FALSE(timed_out.error().is_connect_error());

  // A listener that never answers: TCP stands, the TLS handshake never ends.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free one. The kernel completes the TCP handshake for a listening
  // socket even though accept is not called, so the client gets as far as its TLS hello and waits
  // there.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  HttpRequest handshake;
  handshake.url = fmt::format("https://127.0.0.1:{}/", silent.local_endpoint().port());
  handshake.connect_timeout = 300ms;
  auto stalled = fetch(handshake);
  ASSERT_FALSE(stalled);
  // The connect limit spans the TLS handshake as well as TCP, and running out of it still counts
  // as a connect error.
  EXPECT_EQ(stalled.error().kind, HttpErrorKind::connect_timeout);
  EXPECT_TRUE(stalled.error().is_connect_error());

  FakeProviderServer plain;
  // The head and the first event get through before the connection drops, so the failure has to
  // come from a chunk read.
  plain.enqueue(ScriptedResponse::sse({{"a"}, {"b"}}).dropped_after(1));
  HttpRequest dropped;
  dropped.url = plain.url("/");
  auto broken = fetch(dropped);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, HttpErrorKind::receive);
  EXPECT_TRUE(test::permits_all_free());
}

TEST(HttpEngine, RequestsWithCredentialsNeverFollowRedirects) {
  struct Case {
    const char* name;
    HttpHeaders headers;
    bool flag;
    bool follows;
  };
  // Four header names stop the redirect with the flag unset; the last case sets the flag beside a
  // custom header. Every request asks for redirects, so a 302 that comes back was held by the
  // credentials rule.
  const std::vector<Case> cases = {
      {"no_credentials", {}, false, true},
      {"authorization", {{"Authorization", "Bearer k"}}, false, false},
      {"anthropic_key", {{"x-api-key", "k"}}, false, false},
      {"gemini_key", {{"X-Goog-Api-Key", "k"}}, false, false},
      {"azure_key", {{"api-key", "k"}}, false, false},
      {"flagged", {{"x-custom-token", "k"}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProviderServer server;
    server.enqueue(ScriptedResponse::text(302, "").with_header("Location", "/moved"));
    // Left unused where the redirect is not followed. Each case has its own server, so the spare
    // answer can't leak into the next one.
    server.enqueue(ScriptedResponse::text(200, "landed"));
    HttpRequest request;
    request.url = server.url("/start");
    request.headers = c.headers;
    request.follow_redirects = true;
    request.carries_credentials = c.flag;
    auto fetched = fetch(request);
    ASSERT_TRUE(fetched) << fetched.error().message;
    if (c.follows) {
      EXPECT_EQ(fetched->head.status, 200);
      EXPECT_EQ(fetched->head.url, server.url("/moved"));
      EXPECT_EQ(server.request_count(), 2u);
    } else {
      // A redirect that is not followed is a normal answer, handed over with its 302, and not an
      // error.
      EXPECT_EQ(fetched->head.status, 302);
      EXPECT_EQ(server.request_count(), 1u);
    }
  }
}

TEST(HttpEngine, HttpsOnlyRequestsSendNothingOverPlainHttpNorFollowARedirectToIt) {
  test::trust_test_ca();
  FakeProviderServer plain;
  HttpRequest direct;
  direct.url = plain.url("/");
  direct.https_only = true;
  auto refused = fetch(direct);
  ASSERT_FALSE(refused);
  EXPECT_EQ(plain.request_count(), 0u);

  FakeProviderServer secure({.tls = true});
  // The first hop is valid HTTPS, so the rule must be applied again to the redirect's target and
  // not just to the request's own URL.
  secure.enqueue(ScriptedResponse::text(302, "").with_header("Location", plain.url("/moved")));
  HttpRequest redirected;
  redirected.url = secure.url("/start");
  redirected.https_only = true;
  redirected.follow_redirects = true;
  auto followed = fetch(redirected);
  ASSERT_FALSE(followed);
  EXPECT_EQ(followed.error().kind, HttpErrorKind::invalid_request) << followed.error().message;
  // One request here and none on the plain server: the first hop was sent and the second was
  // stopped before it left.
  EXPECT_EQ(secure.request_count(), 1u);
  EXPECT_EQ(plain.request_count(), 0u);
  EXPECT_TRUE(test::permits_all_free());
}

TEST(HttpEngine, CancellingEndsABlockingWaitForTheHeadOrAChunk) {
  for (const Start mode : {Start::engine, Start::blocking}) {
    FakeProviderServer server;
    server.enqueue(ScriptedResponse::json(200, "{}").held());
    // Queued in the order of the inner loop: the first answer withholds its head, the second sends
    // "first part", 10 bytes, and then holds.
    server.enqueue(ScriptedResponse::text(200, "first part and the rest").split_at({10}).held_after(1));
    for (const bool in_body : {false, true}) {
      SCOPED_TRACE(mode_name(mode) + (in_body ? " chunk" : " head"));
      HttpRequest request;
      request.url = server.url("/");
      auto exchange = start(request, mode);
      ASSERT_TRUE(exchange);
      async::CancellationToken cancel;
      if (in_body) {
        ASSERT_TRUE((*exchange)->wait_head(cancel));
        // Takes what has already been sent, so that the next wait finds nothing and has to block.
        ASSERT_EQ((*exchange)->wait_chunk(cancel).value(), std::optional<std::string>("first part"));
      }
      // The thread gets a copy of the token; cancelling the copy must end the wait on the
      // original. The 50 ms give the wait below time to begin.
      std::thread canceller([cancel] {
        std::this_thread::sleep_for(50ms);
        cancel.cancel();
      });
      const auto kind =
          in_body ? (*exchange)->wait_chunk(cancel).error().kind : (*exchange)->wait_head(cancel).error().kind;
      canceller.join();
      EXPECT_EQ(kind, HttpErrorKind::cancelled);
      // Dropped before the permits are checked after the loop.
      exchange->reset();
    }
    EXPECT_TRUE(test::permits_all_free());
    // Released only now, so that no answer could have ended the waits above.
    server.release_held();
  }
}

TEST(HttpEngine, CancellingWakesTheReaderAndDroppingStopsTheTransfer) {
  FakeProviderServer server;
  server.enqueue(ScriptedResponse::json(200, "{}").held());
  HttpRequest request;
  request.url = server.url("/");
  auto exchange = HttpEngine::shared().start(request, test::take_permit());
  ASSERT_TRUE(exchange);
  // Makes sure the request has reached the server, so that the cancel hits a transfer under way
  // and not one still connecting.
  ASSERT_TRUE(server.wait_for_in_flight(1, 5s));
  async::CancellationToken cancel;
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
  });
  // Unlike the test above, this one goes through the awaitable read.
  auto head = test::run((*exchange)->head(cancel));
  canceller.join();
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, HttpErrorKind::cancelled);
  exchange->reset();
  // The server still holds its answer here, so the permit came back through dropping the exchange
  // and not through the transfer ending.
  EXPECT_TRUE(test::permits_all_free());
  server.release_held();
}

// A reader that waits `pause` after the head of a 9 MiB body, then reads it
// all: the engine pauses the transfer meanwhile and loses no byte.
void read_big_body_slowly(std::chrono::milliseconds idle_timeout, std::chrono::milliseconds pause,
                          Start mode = Start::engine) {
  SCOPED_TRACE(mode_name(mode));
  FakeProviderServer server;
  std::string body;
  // Each block of 8 digits is a different number, so a lost, repeated or swapped piece changes the
  // text. 9 MiB make 1179648 blocks, which fit in 8 digits.
  for (int i = 0; body.size() < 9 * 1024 * 1024; ++i) body += fmt::format("{:08d}", i);
  server.enqueue(ScriptedResponse::text(200, body).split_every(64 * 1024));
  HttpRequest request;
  request.url = server.url("/big");
  request.idle_timeout = idle_timeout;
  auto exchange = start(request, mode);
  ASSERT_TRUE(exchange);
  auto head = (*exchange)->wait_head();
  ASSERT_TRUE(head) << head.error().message;
  // Nothing is read during the pause, so the body piles up until the engine has to stop taking
  // more.
  std::this_thread::sleep_for(pause);
  std::string read;
  for (;;) {
    auto chunk = (*exchange)->wait_chunk();
    // ASSERT returns from this helper only, which is why it is void; the calling test goes on to
    // its next step.
    ASSERT_TRUE(chunk) << chunk.error().message;
    if (!*chunk) break;
    read += **chunk;
  }
  EXPECT_EQ(read.size(), body.size());
  EXPECT_TRUE(read == body);
}

TEST(HttpEngine, SlowReaderPausesTheTransferWithoutLosingBytes) {
  read_big_body_slowly(0ms, 300ms);
  read_big_body_slowly(0ms, 300ms, Start::blocking);
}

// The idle bound ends a transfer only for silence of the peer: time the
// reader keeps a transfer paused does not count.
TEST(HttpEngine, IdleBoundEndsSilenceButNotAPausedReader) {
  // Paused once 4 MiB are held; the wait outlasts the idle bound.
  read_big_body_slowly(1000ms, 1500ms);

  for (const Start mode : {Start::engine, Start::blocking}) {
    SCOPED_TRACE(mode_name(mode));
    FakeProviderServer server;
    HttpRequest request;
    // The head and "a" come at once, then "b" is 2 s away. The 200 ms bound must end the transfer
    // in between, although part of the body has arrived.
    server.enqueue(ScriptedResponse::text(200, "ab").split_every(1).delayed(0ms, 2000ms));
    request.url = server.url("/silent");
    request.idle_timeout = 200ms;
    auto silent = fetch(request, mode);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind, HttpErrorKind::timeout);
    EXPECT_EQ(silent.error().message, "request timed out: nothing received for 200 ms");
  }
}

}  // namespace
}  // namespace morvane::net

namespace morvane::net {
namespace {

// Sets an environment variable for one scope, putting back what was there.
class ScopedEnv {
 public:
  // Keeps the name as a bare pointer, so the string must outlive the object; literals do. The old
  // value is copied before the change, since setenv may invalidate what getenv returned. The
  // environment belongs to the whole process, so other threads must not read it during the change.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty means the variable was not set, which differs from set to an empty text: the destructor
  // then removes it.
  std::optional<std::string> old_;
};

TEST(HttpEngine, EnvironmentProxyIsUsedUnlessTheRequestTurnsItOff) {
  using testing::FakeProviderServer;
  using testing::ScriptedResponse;
  FakeProviderServer proxy;
  proxy.enqueue(ScriptedResponse::text(200, "via proxy"));
  // Nothing listens on the target's port, so the expected body can come from the proxy alone.
  const auto target = fmt::format("http://127.0.0.1:{}/page", test::closed_port());
  ScopedEnv http_proxy("http_proxy", proxy.base_url());
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);

  HttpRequest proxied;
  proxied.url = target;
  auto through = fetch(proxied);
  ASSERT_TRUE(through) << through.error().message;
  EXPECT_EQ(through->body, "via proxy");
  ASSERT_EQ(proxy.request_count(), 1u);
  // A proxy is sent the full URL as the request target, where a server reached directly gets the
  // path.
  EXPECT_EQ(proxy.requests()[0].target, target);

  HttpRequest guarded = proxied;
  guarded.use_environment_proxy = false;
  auto direct = fetch(guarded);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind, HttpErrorKind::connect);
  // Still the one request from before: the second went straight to the closed port.
  EXPECT_EQ(proxy.request_count(), 1u);
}

TEST(HttpEngine, PinnedAddressesReplaceNameResolution) {
  using testing::FakeProviderServer;
  using testing::ScriptedResponse;
  FakeProviderServer server;
  server.enqueue(ScriptedResponse::text(200, "pinned"));
  HttpRequest request;
  // The ".invalid" domain is reserved and does not resolve, so the request can succeed through the
  // pin alone.
  request.url = fmt::format("http://approved.invalid:{}/doc", server.port());
  // libcurl's form is host, port and address, parted by colons; the port must match the one in the
  // URL.
  request.resolve = {fmt::format("approved.invalid:{}:127.0.0.1", server.port())};
  // With a proxy in between, the proxy would resolve the name and the pin would have no effect.
  request.use_environment_proxy = false;
  auto fetched = fetch(request);
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->body, "pinned");
  // Pinning changes where the connection goes, not what is asked for: the Host header keeps the
  // name.
  EXPECT_EQ(server.requests()[0].header("host"), fmt::format("approved.invalid:{}", server.port()));
}

}  // namespace
}  // namespace morvane::net

namespace morvane::net {
namespace {

// A guarded request pinned to a name: it reaches only an approved address,
// and one it was not approved for is left before anything is sent.
TEST(HttpEngine, PinnedRequestsSendOnlyToApprovedAddresses) {
  FakeProviderServer server;
  server.enqueue(ScriptedResponse::text(200, "pinned"));
  const std::string pin = fmt::format("pinned.test:{}:127.0.0.1", server.port());
  struct Case {
    std::vector<std::string> approved;
    bool sent;
  };
  // The refused case runs first. It sends nothing, so the count stays 0 and the one queued answer
  // is still there for the second case, which brings the count to 1.
  for (const Case& c : {Case{{"127.0.0.9"}, false}, Case{{"127.0.0.1"}, true}}) {
    HttpRequest request;
    request.url = fmt::format("http://pinned.test:{}/x", server.port());
    request.resolve = {pin};
    request.use_environment_proxy = false;
    request.approved_addresses = c.approved;
    auto fetched = fetch(request);
    EXPECT_EQ(fetched.has_value(), c.sent) << c.approved[0];
    EXPECT_EQ(server.request_count(), c.sent ? 1u : 0u) << c.approved[0];
  }
}

}  // namespace
}  // namespace morvane::net
