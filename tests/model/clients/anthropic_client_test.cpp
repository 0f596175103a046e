/*
 * Drives the Anthropic messages client against a local fake TLS server, with plain and streamed
 * replies, and checks the log lines it writes to standard error. A test queues scripted or
 * recorded responses and then calls send() or stream(), which run a request while standard error
 * is captured. The result comes back as a JSON reply or an error string, streamed deltas pass
 * through the sink into numbers and deltas, and the filtered log ends up in stderr_lines.
 * Responses have to be queued before the call, because both helpers block until the request has
 * ended. The last test calls the logging and summary functions directly, without a server.
 */
#include "model/detail/clients/anthropic_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model/codecs/anthropic_codec.hpp"
#include "net/net_test_support.hpp"

namespace morvane::model::anthropic_client_test {
namespace {

using nlohmann::json;
using testing::FakeProviderServer;
using testing::ScriptedResponse;
using testing::SseOut;
using namespace std::chrono_literals;

// The "[anthropic]" lines among what went to standard error.
std::vector<std::string> anthropic_lines(const std::string& captured) {
  // Order is kept and lines without the prefix are dropped, so tests can compare the whole vector
  // even if other code writes to standard error during the request.
  std::vector<std::string> lines;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[anthropic] ")) lines.push_back(line);
  }
  return lines;
}

// Each test gets a fresh server, client, endpoint and sink. Within one test the sink, numbers and
// deltas keep growing over several stream() calls, so a test that makes more than one has to reset
// them or count on the sum.
class AnthropicClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake server speaks TLS, so its certificate authority has to be trusted for the requests
    // to get through.
    net::test::trust_test_ca();
    auto built = build_model_http_client();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a default
    // client.
    ASSERT_TRUE(built.has_value()) << built.error();
    client = *built;
    endpoint.base_url = server.base_url();
    endpoint.model = "claude-sonnet-4-5";
    endpoint.api_key = server.api_key();
    endpoint.api_version = "2023-06-01";
    // The codec carries this into the request as max_tokens, which the plain turn test finds again
    // in the exact body text.
    endpoint.config = json{{"max_tokens", 64}};
    endpoint.protocol = EndpointProtocol::AnthropicMessages;
    endpoint.provider = EndpointProvider::Anthropic;
    // Stores number and delta together, so equal indexes in the two vectors belong to the same
    // event. The empty return is the success value of std::expected; a sink that wants to report
    // an error returns a string instead.
    sink.target.emit = [this](std::uint64_t sequence, const ModelStreamDelta& delta) -> std::expected<void, std::string> {
      numbers.push_back(sequence);
      deltas.push_back(delta);
      return {};
    };
  }

  // Built from the server and not from the endpoint, so it no longer matches the address in use
  // once a test changes endpoint.base_url.
  std::string url() const { return server.url("/v1/messages"); }

  // The body of a one-message turn as the codec builds it for the endpoint.
  json request_body() const {
    ModelTurnRequest request;
    request.messages = {TextContent{ModelMessageRole::User, "hi", {}}};
    auto body = anthropic_codec(endpoint, request);
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void. The
    // empty object below then stands in for a failed body, and the test goes on with the failure
    // already recorded.
    EXPECT_TRUE(body.has_value()) << body.error();
    return body.value_or(json::object());
  }

  // The counts, text_chars=32 among them, hold for the body from request_body(). A change to its
  // message or to the model name in SetUp can shift them, and then each test that compares this
  // line fails.
  std::string shape_line(bool streaming) const {
    return fmt::format(
        "[anthropic] Anthropic {}request shape temporary=true url={} model=claude-sonnet-4-5 summary=messages=1 "
        "tools=0 system=false thinking=false text_chars={} typed_media_count=0 typed_media_base64_chars=0 "
        "typed_media_est_bytes=0 suspected_inline_base64_chars=0",
        streaming ? "streaming " : "", url(), 32);
  }

  // Runs one plain request. Capture has to start right before the call and end right after it, as
  // GoogleTest allows one standard error capture at a time and an open one would swallow later
  // output. stderr_lines is replaced on each call, so it describes the latest request alone.
  std::expected<json, std::string> send(const json& body, const async::CancellationToken& cancel = {}) {
    ::testing::internal::CaptureStderr();
    auto reply = anthropic_messages_request(client, endpoint, body, cancel);
    stderr_lines = anthropic_lines(::testing::internal::GetCapturedStderr());
    return reply;
  }

  // The streaming counterpart of send(). The body is taken by value so that it can be moved into
  // the client, and the deltas arrive in the shared sink before this returns. The sink is not
  // reset here.
  std::expected<json, std::string> stream(json body, const async::CancellationToken& cancel = {}) {
    ::testing::internal::CaptureStderr();
    auto reply = anthropic_messages_stream(client, endpoint, std::move(body), cancel, sink);
    stderr_lines = anthropic_lines(::testing::internal::GetCapturedStderr());
    return reply;
  }

  // Declared first and so destroyed last, which keeps the server up until the client is gone.
  FakeProviderServer server{{.tls = true}};
  ModelHttpClient client;
  ProviderEndpoint endpoint;
  TurnStreamSink sink;
  std::vector<std::uint64_t> numbers;
  // Holds what the emit callback from SetUp received. A test that installs its own callback leaves
  // this and numbers empty.
  std::vector<ModelStreamDelta> deltas;
  // The "[anthropic]" lines of the latest send() or stream() call, without line ends.
  std::vector<std::string> stderr_lines;
};

TEST_F(AnthropicClientTest, PlainTurnSendsTheHeadersAndBodyAndLogsUsage) {
  server.enqueue(ScriptedResponse::replay_body(testing::recordings_folder() / "anthropic-messages/anthropic-text.json"));
  const auto body = request_body();
  auto reply = send(body);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ((*reply)["id"], "msg_01VdEjxAP5ahtHKrrRdNBteQ");
  auto decoded = anthropic_response(*reply);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->text,
            "Hello! I'm doing well, thanks for asking. How are you doing today? Is there anything I can help you with?");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].tls);
  EXPECT_EQ(requests[0].path, "/v1/messages");
  EXPECT_EQ(requests[0].header("x-api-key"), server.api_key());
  EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
  // The key travels in x-api-key alone; a bearer header next to it would be a change in how the
  // client signs in.
  EXPECT_EQ(requests[0].header_count("authorization"), 0u);
  // Comparing raw text works because nlohmann::json keeps object keys sorted, so the order is the
  // same on each run. It also pins the cache_control member that the codec adds unasked.
  EXPECT_EQ(requests[0].body,
            R"({"cache_control":{"type":"ephemeral"},"max_tokens":64,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude-sonnet-4-5"})");
  EXPECT_EQ(json::parse(requests[0].body)["max_tokens"], 64);
  EXPECT_FALSE(json::parse(requests[0].body).contains("stream"));

  // The whole vector is compared, so an extra line fails as well as a changed one. With no cached
  // tokens the totals are plain sums: 12 input tokens and 29 output tokens give 41.
  EXPECT_EQ(stderr_lines,
            (std::vector<std::string>{
                shape_line(false),
                "[anthropic] response usage id=msg_01VdEjxAP5ahtHKrrRdNBteQ input_tokens=12 "
                "cache_creation_input_tokens=0 cache_creation_5m_input_tokens=0 cache_creation_1h_input_tokens=0 "
                "cache_read_input_tokens=0 cached_input_tokens=0 total_input_tokens=12 itpm_input_tokens=12 "
                "output_tokens=29 total_tokens=41",
            }));
}

TEST_F(AnthropicClientTest, AbsentApiVersionFallsBackToTheDefault) {
  // The default equals the version set in SetUp, so without this reset the test would pass without
  // ever reaching the fallback.
  endpoint.api_version.reset();
  server.enqueue(ScriptedResponse::json(200, R"({"id":"m","content":[]})"));
  ASSERT_TRUE(send(request_body()).has_value());
  EXPECT_EQ(server.requests()[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(stderr_lines.size(), 1u);  // no usage, no usage line
}

TEST_F(AnthropicClientTest, ErrorStatusesAndInvalidJson) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string error;
    // A fmt pattern with two open slots, first the URL and then the request summary. Braces that
    // belong to the logged JSON are doubled so that fmt prints them as single ones.
    std::string line;
  };
  // The detail is the provider's error.message if that is a string. An empty object and a message
  // that is the number 7 both lead to the fixed fallback text, while the log line still shows the
  // received body.
  const std::vector<Case> cases = {
      {400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})",
       "Anthropic request failed with HTTP 400: bad",
       "[anthropic] Anthropic error status=400 url={} model=claude-sonnet-4-5 summary={} detail=bad "
       "body={{\"type\":\"error\",\"error\":{{\"type\":\"invalid_request_error\",\"message\":\"bad\"}}}}"},
      {500, "{}", "Anthropic request failed with HTTP 500: Unknown model provider error",
       "[anthropic] Anthropic error status=500 url={} model=claude-sonnet-4-5 summary={} "
       "detail=Unknown model provider error body={{}}"},
      {401, R"({"error":{"message":7}})", "Anthropic request failed with HTTP 401: Unknown model provider error",
       "[anthropic] Anthropic error status=401 url={} model=claude-sonnet-4-5 summary={} "
       "detail=Unknown model provider error body={{\"error\":{{\"message\":7}}}}"},
  };
  // One summary serves all cases, because request_body() builds the same body each time.
  const auto summary = anthropic_request_shape_summary(request_body());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.enqueue(ScriptedResponse::json(c.status, c.body));
    auto reply = send(request_body());
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), c.error);
    ASSERT_EQ(stderr_lines.size(), 2u);
    EXPECT_EQ(stderr_lines[0], shape_line(false));
    // fmt::runtime is needed because the pattern comes from a table and cannot be checked at
    // compile time.
    EXPECT_EQ(stderr_lines[1], fmt::format(fmt::runtime(c.line), url(), summary));
  }

  // A success status with a body that is not JSON still has to end as an error. The spaces and the
  // newline around the HTML check that the logged body is trimmed.
  server.enqueue(ScriptedResponse::text(200, "  <html>busy</html>\n"));
  auto reply = send(request_body());
  ASSERT_FALSE(reply.has_value());
  // Only the beginning is compared, since the JSON parser's own message follows it.
  EXPECT_TRUE(reply.error().starts_with("Anthropic request failed: Anthropic response was invalid JSON: "))
      << reply.error();
  ASSERT_EQ(stderr_lines.size(), 2u);
  EXPECT_EQ(stderr_lines[1],
            fmt::format("[anthropic] Anthropic invalid JSON status=200 url={} model=claude-sonnet-4-5 summary={} "
                        "body=<html>busy</html>",
                        url(), summary));

  // endpoint.model stays set here, yet the log says unknown: the logged name is read from the
  // request body and not from the endpoint.
  auto unknown_model = request_body();
  unknown_model.erase("model");
  server.enqueue(ScriptedResponse::json(200, "{}"));
  ASSERT_TRUE(send(unknown_model).has_value());
  EXPECT_TRUE(stderr_lines[0].find(" model=unknown summary=") != std::string::npos) << stderr_lines[0];
}

TEST_F(AnthropicClientTest, CancellationDuringASlowResponse) {
  // The held response is not completed until release_held(), so the request cannot win the race
  // against the cancellation.
  server.enqueue(ScriptedResponse::json(200, "{}").held());
  async::CancellationToken cancel;
  // Waits until the server has the request, so that the cancellation hits a running call and not
  // one that has yet to start. The limit of 5 seconds keeps the test from hanging if the request
  // never arrives.
  std::thread canceller([&] {
    server.wait_for_in_flight(1, 5s);
    cancel.cancel();
  });
  auto reply = send(request_body(), cancel);
  // The join has to come before the first ASSERT. A failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole program.
  canceller.join();
  server.release_held();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "Anthropic request failed: operation.cancelled: Anthropic request cancelled");
}

TEST_F(AnthropicClientTest, TransportFailureCarriesTheLabelPrefix) {
  // Nothing listens on this port, so each connection attempt fails and the client uses up its
  // retries.
  endpoint.base_url = fmt::format("https://127.0.0.1:{}", net::test::closed_port());
  // Ignores the requested pause and sleeps 0 ms, so three attempts take no real waiting time. The
  // token is still passed on, which keeps cancellation working between attempts.
  client.sleep = [](std::chrono::steady_clock::duration, async::CancellationToken token) {
    return net::sleep_unless_cancelled(0ms, std::move(token));
  };
  auto reply = send(request_body());
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().starts_with("Anthropic request failed: Anthropic transport failed after 3 attempt(s): "))
      << reply.error();
}

TEST_F(AnthropicClientTest, StreamedRecordingsAssembleThePlainReplyShape) {
  struct Case {
    const char* file;
    std::string text;
    std::size_t tool_calls;
    std::string usage_line;
  };
  // Each row names a recording, the decoded text, the number of tool calls and the exact usage
  // line. The refusal row has neither text nor tool calls, which makes it the one row where
  // sink.streamed has to stay false.
  const std::vector<Case> cases = {
      {"anthropic-text.chunks.txt",
       "Hello! I'm doing well, thank you for asking. How are you doing today? Is there anything I can help you "
       "with?",
       0,
       "[anthropic] response usage id=msg_01QC4g3HwBThD4BaNtBckFDJ input_tokens=12 cache_creation_input_tokens=0 "
       "cache_creation_5m_input_tokens=0 cache_creation_1h_input_tokens=0 cache_read_input_tokens=0 "
       "cached_input_tokens=0 total_input_tokens=12 itpm_input_tokens=12 output_tokens=30 total_tokens=42"},
      {"anthropic-clear-thinking.1.chunks.txt", "925 ÷ 5 = 185", 0,
       "[anthropic] response usage id=msg_01Y6V41gqPaKWEw7iPouH7iW input_tokens=69 cache_creation_input_tokens=0 "
       "cache_creation_5m_input_tokens=0 cache_creation_1h_input_tokens=0 cache_read_input_tokens=0 "
       "cached_input_tokens=0 total_input_tokens=69 itpm_input_tokens=69 output_tokens=53 total_tokens=122"},
      {"anthropic-json-tool.1.chunks.txt", "", 1,
       "[anthropic] response usage id=msg_01K2JbSUMYhez5RHoK9ZCj9U input_tokens=849 cache_creation_input_tokens=0 "
       "cache_creation_5m_input_tokens=0 cache_creation_1h_input_tokens=0 cache_read_input_tokens=0 "
       "cached_input_tokens=0 total_input_tokens=849 itpm_input_tokens=849 output_tokens=47 total_tokens=896"},
      {"anthropic-message-delta-input-tokens.chunks.txt", "pong", 0,
       "[anthropic] response usage id=msg_3196a1cc08de4d76b85b8f5777c0d42b input_tokens=61 "
       "cache_creation_input_tokens=0 cache_creation_5m_input_tokens=0 cache_creation_1h_input_tokens=0 "
       "cache_read_input_tokens=0 cached_input_tokens=0 total_input_tokens=61 itpm_input_tokens=61 output_tokens=2 "
       "total_tokens=63"},
      {"anthropic-refusal.chunks.txt", "", 0,
       "[anthropic] response usage id=msg_01RefusalStreamAbcdefghijk input_tokens=18 cache_creation_input_tokens=0 "
       "cache_creation_5m_input_tokens=0 cache_creation_1h_input_tokens=0 cache_read_input_tokens=0 "
       "cached_input_tokens=0 total_input_tokens=18 itpm_input_tokens=18 output_tokens=5 total_tokens=23"},
      {"anthropic-tool-no-args.chunks.txt", "I'll update the issue list for you.", 1,
       "[anthropic] response usage id=msg_01GE2RKp1VYsPzdFs3sS9z5S input_tokens=565 cache_creation_input_tokens=0 "
       "cache_creation_5m_input_tokens=0 cache_creation_1h_input_tokens=0 cache_read_input_tokens=0 "
       "cached_input_tokens=0 total_input_tokens=565 itpm_input_tokens=565 output_tokens=48 total_tokens=613"},
      // Two recorded turns back to back: the second message's block 0
      // replaces the first one's, its id and usage win.
      {"anthropic-tool-search-regex.1.chunks.txt",
       "Here's the current weather data for San Francisco:\n\n- **Location:** San Francisco, CA\n- "
       "**Temperature:** 64°F\n- **Condition:** Partly cloudy\n- **Humidity:** 65%\n\nThe weather in SF is "
       "pleasant with partly cloudy skies and moderate humidity!\nGreat! I found a weather tool. Let me get the "
       "current weather data for San Francisco.",
       1,
       "[anthropic] response usage id=msg_01L42mFXxzijtGwwfiLdKoUn input_tokens=1071 cache_creation_input_tokens=0 "
       "cache_creation_5m_input_tokens=0 cache_creation_1h_input_tokens=0 cache_read_input_tokens=0 "
       "cached_input_tokens=0 total_input_tokens=1071 itpm_input_tokens=1071 output_tokens=67 total_tokens=1138"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    numbers.clear();
    deltas.clear();
    // Starts the count at 0 and clears the flag, so that each recording is numbered from 1 again,
    // but keeps the emit callback by copying the target. Without this the second recording would
    // fail the numbering check below.
    sink = TurnStreamSink{0, false, sink.target};
    const auto path = testing::recordings_folder() / "anthropic-messages" / c.file;
    // Pieces of 7 are shorter than an event, so lines are torn apart in transit and the client has
    // to join them before parsing.
    server.enqueue(ScriptedResponse::replay_stream(path).split_every(7));
    auto reply = stream(request_body());
    ASSERT_TRUE(reply.has_value()) << reply.error();
    // The server keeps the requests of earlier rows too, so the current one is the last.
    const auto sent = json::parse(server.requests().back().body);
    EXPECT_EQ(sent["stream"], true);
    EXPECT_EQ(server.requests().back().header("accept"), "text/event-stream");
    EXPECT_EQ(server.requests().back().header("x-api-key"), server.api_key());

    // Sequence numbers start at 1 and have no gaps, so a receiver can notice a lost or reordered
    // delta.
    for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], i + 1);
    ASSERT_FALSE(deltas.empty());
    EXPECT_TRUE(std::holds_alternative<ModelStreamDelta::Done>(deltas.back().value));
    // Done alone does not count as streamed output: the refusal recording also ends with Done, but
    // the flag stays false.
    EXPECT_EQ(sink.streamed, !c.text.empty() || c.tool_calls > 0);

    EXPECT_EQ((*reply)["type"], "message");
    EXPECT_EQ((*reply)["role"], "assistant");
    EXPECT_TRUE((*reply)["stop_reason"].is_string());
    // The assembled reply goes through the same decoder as a plain one, which shows that callers
    // need no second path for streamed turns.
    auto decoded = anthropic_response(*reply);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    // Treats missing text and empty text alike, as for the row that holds just a tool call.
    EXPECT_EQ(decoded->text.value_or(""), c.text);
    EXPECT_EQ(decoded->tool_calls.size(), c.tool_calls);
    ASSERT_TRUE(decoded->usage.has_value());
    EXPECT_EQ(decoded->response_id, (*reply)["id"]);
    EXPECT_EQ(stderr_lines, (std::vector<std::string>{shape_line(true), c.usage_line}));
  }
}

// The recording holds two messages; here the second starts before the first
// was stopped, so the reply is the second message alone.
TEST_F(AnthropicClientTest, AMessageStartedAgainDropsTheFirstMessagesBlocks) {
  std::ifstream file(testing::recordings_folder() / "anthropic-messages/anthropic-tool-search-regex.1.chunks.txt");
  std::vector<json> events;
  for (std::string line; std::getline(file, line);) {
    // The recording has one JSON event per line. Blank lines are skipped because json::parse
    // throws on empty input.
    if (!line.empty()) events.push_back(json::parse(line));
  }
  const auto first_end =
      std::find_if(events.begin(), events.end(), [](const json& e) { return e["type"] == "message_delta"; });
  // The search starts at the end of the first message, as starting from the beginning would find
  // the first message_start again. If the file is missing or holds one message, this yields end()
  // and the ASSERT below stops the test before it is dereferenced.
  const auto second_start =
      std::find_if(first_end, events.end(), [](const json& e) { return e["type"] == "message_start"; });
  ASSERT_NE(second_start, events.end());
  std::vector<SseOut> restarted;
  for (auto it = events.begin(); it != events.end(); ++it) {
    // Cuts from the first message_delta up to the second message_start, so the first message keeps
    // its blocks but never gets its stop reason or its end.
    if (it >= first_end && it < second_start) continue;
    restarted.push_back({it->dump(), (*it)["type"].get<std::string>()});
  }
  const json& second = (*second_start)["message"];

  server.enqueue(ScriptedResponse::sse(restarted));
  auto reply = stream(request_body());
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ((*reply)["id"], second["id"]);
  // The blocks of the first message must be gone, not just overwritten where the indexes match.
  // The recording played in full keeps a tool call of the first message; here none is left.
  ASSERT_EQ((*reply)["content"].size(), 1u) << (*reply)["content"].dump();
  EXPECT_EQ((*reply)["content"][0]["type"], "text");
  EXPECT_TRUE((*reply)["content"][0]["text"].get<std::string>().starts_with("Here's the current weather data"));
  EXPECT_EQ((*reply)["stop_reason"], "end_turn");
  // Usage of the second message only, no member left over from the first.
  json usage = second["usage"];
  // Rebuilds the expected usage the way the stream delivers it: the values from message_start come
  // first, then each message_delta replaces the keys it names and leaves the others.
  for (auto it = std::next(second_start); it != events.end(); ++it) {
    if ((*it)["type"] == "message_delta") {
      for (const auto& [key, value] : (*it)["usage"].items()) usage[key] = value;
    }
  }
  EXPECT_EQ((*reply)["usage"], usage);
  auto decoded = anthropic_response(*reply);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_TRUE(decoded->tool_calls.empty());
}

TEST_F(AnthropicClientTest, StreamedThinkingKeepsItsSignatureForReplay) {
  server.enqueue(ScriptedResponse::replay_stream(testing::recordings_folder() /
                                                 "anthropic-messages/anthropic-clear-thinking.1.chunks.txt"));
  auto reply = stream(request_body());
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // The dated name comes from the stream and takes the place of the shorter one that was
  // requested.
  EXPECT_EQ((*reply)["model"], "claude-sonnet-4-5-20250929");
  EXPECT_EQ((*reply)["stop_reason"], "end_turn");
  const auto& thinking = (*reply)["content"][0];
  EXPECT_EQ(thinking["type"], "thinking");
  // Start and end are both checked, so a signature that was cut short while being put together
  // from deltas fails.
  EXPECT_TRUE(thinking["signature"].get<std::string>().starts_with("EvQBCkYICxgCKkAxhD4NUKFzudtZ6NzbZdEiBACIScT"));
  EXPECT_TRUE(thinking["signature"].get<std::string>().ends_with("/EhT6Ca17BgB"));
  auto decoded = anthropic_response(*reply);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->reasoning_text, "The previous result was 925. Now I need to divide that by 5.\n\n925 ÷ 5 = 185");
  // The decoded message has to hold the content blocks unchanged, signature included, since the
  // API checks the signature when thinking is sent back in a later turn.
  EXPECT_EQ(std::get<NativeContent>(decoded->message).items["content"], (*reply)["content"]);
}

TEST_F(AnthropicClientTest, StreamWithoutIdOrUsage) {
  // Without message_start and content_block_start there is no id, model or block type to take
  // over. The reply then uses a fixed id, the requested model and a null stop reason, and its
  // block has text but no type.
  server.enqueue(ScriptedResponse::sse({
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}})", "content_block_delta"},
      {R"({"type":"message_stop"})", "message_stop"},
  }));
  auto body = request_body();
  // The streaming call has to overwrite this with true, as the sent body shows below.
  body["stream"] = false;
  auto reply = stream(body);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, json::parse(R"({"id":"streamed-message","type":"message","role":"assistant",
      "model":"claude-sonnet-4-5","content":[{"text":"hi"}],"stop_reason":null})"));
  EXPECT_EQ(json::parse(server.requests()[0].body)["stream"], true);
  EXPECT_EQ(stderr_lines, std::vector<std::string>{shape_line(true)});
}

TEST_F(AnthropicClientTest, StreamFailures) {
  // A body that is not an object is refused before anything is sent, so the server has counted no
  // request.
  auto not_object = stream(json::array());
  ASSERT_FALSE(not_object.has_value());
  EXPECT_EQ(not_object.error(), "Anthropic request body must be an object");
  EXPECT_EQ(server.request_count(), 0u);

  // The error event arrives after text has already gone out. The call fails, but sink.streamed
  // stays true and deltas holds the one text delta without a Done, so a caller can tell that part
  // of the answer was delivered.
  server.enqueue(ScriptedResponse::sse({
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"partial"}})",
       "content_block_delta"},
      {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", "error"},
  }));
  auto failed = stream(request_body());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Anthropic streaming request failed: Overloaded");
  EXPECT_TRUE(sink.streamed);
  EXPECT_EQ(deltas.size(), 1u);

  // The tool input stops after a single opening brace and the stream ends. The pieces are parsed
  // as one text, so the error shows up there and not at the delta itself.
  server.enqueue(ScriptedResponse::sse({
      {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"n"}})",
       "content_block_start"},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{"}})",
       "content_block_delta"},
  }));
  auto unfinished = stream(request_body());
  ASSERT_FALSE(unfinished.has_value());
  EXPECT_TRUE(unfinished.error().starts_with(
      "Anthropic streaming request failed: Anthropic tool_use input was invalid JSON: "))
      << unfinished.error();

  // Three responses match the three attempts the client makes, so a retried request finds an
  // answer as well.
  for (int i = 0; i < 3; ++i) server.enqueue(ScriptedResponse::json(529, R"({"error":{"message":"overloaded"}})"));
  client.sleep = [](std::chrono::steady_clock::duration, async::CancellationToken token) {
    return net::sleep_unless_cancelled(0ms, std::move(token));
  };
  auto status = stream(request_body());
  ASSERT_FALSE(status.has_value());
  // The transport's own words are not said twice.
  EXPECT_TRUE(status.error().starts_with("Anthropic streaming request failed with HTTP 529: ")) << status.error();
}

TEST_F(AnthropicClientTest, CancellationDuringAStream) {
  const std::vector<SseOut> events = {
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})", "content_block_delta"},
      {R"({"type":"message_stop"})", "message_stop"}};
  // The first event arrives at once, the rest only after a pause that the
  // cancellation must cut short.
  server.enqueue(
      ScriptedResponse::sse(events).split_at({testing::sse_text({events[0]}).size()}).delayed(0ms, 1500ms));
  async::CancellationToken cancel;
  // Cancels from inside the callback on the first delta, then reports success, so the failure
  // below can only come from the token and not from the sink. The captured token is local, which
  // works because stream() returns before it goes away.
  sink.target.emit = [&](std::uint64_t, const ModelStreamDelta&) -> std::expected<void, std::string> {
    cancel.cancel();
    return {};
  };
  auto reply = stream(request_body(), cancel);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "Anthropic streaming request failed: operation.cancelled: Anthropic request cancelled");
  EXPECT_TRUE(sink.streamed);
}

TEST(AnthropicClientLines, UsageLineSummariesAndBodySummary) {
  ::testing::internal::CaptureStderr();
  // Without an id the line says unknown, and token counts that are absent are logged as 0.
  anthropic_usage_line(json::parse(R"({"usage":{"input_tokens":10,"output_tokens":5}})"));
  // The negative input count and the floating point output count are both taken as 0. Cached
  // tokens are 4 read + 3 created = 7, total input is 0 + 7 = 7, and itpm_input_tokens leaves out
  // the cache reads: 0 + 3 = 3.
  anthropic_usage_line(json::parse(R"({"id":"m","usage":{"input_tokens":-1,"cache_read_input_tokens":4,
      "cache_creation_input_tokens":3,"output_tokens":1.0,
      "cache_creation":{"ephemeral_5m_input_tokens":2,"ephemeral_1h_input_tokens":1}}})"));
  // A usage member that is not an object writes no line, so four calls give three lines.
  anthropic_usage_line(json::parse(R"({"id":"m","usage":"none"})"));
  // The input count is the largest 64-bit unsigned value. Adding 1 output token has to stop at
  // that value, where plain addition would wrap to 0.
  anthropic_usage_line(json::parse(R"({"id":"m","usage":{"input_tokens":18446744073709551615,"output_tokens":1}})"));
  const auto lines = anthropic_lines(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[anthropic] response usage id=unknown input_tokens=10 cache_creation_input_tokens=0 "
                       "cache_creation_5m_input_tokens=0 cache_creation_1h_input_tokens=0 cache_read_input_tokens=0 "
                       "cached_input_tokens=0 total_input_tokens=10 itpm_input_tokens=10 output_tokens=5 "
                       "total_tokens=15",
                       "[anthropic] response usage id=m input_tokens=0 cache_creation_input_tokens=3 "
                       "cache_creation_5m_input_tokens=2 cache_creation_1h_input_tokens=1 cache_read_input_tokens=4 "
                       "cached_input_tokens=7 total_input_tokens=7 itpm_input_tokens=3 output_tokens=0 "
                       "total_tokens=7",
                       "[anthropic] response usage id=m input_tokens=18446744073709551615 "
                       "cache_creation_input_tokens=0 cache_creation_5m_input_tokens=0 "
                       "cache_creation_1h_input_tokens=0 cache_read_input_tokens=0 cached_input_tokens=0 "
                       "total_input_tokens=18446744073709551615 itpm_input_tokens=18446744073709551615 "
                       "output_tokens=1 total_tokens=18446744073709551615",
                   }));

  // After trimming, this is 1990 + 10 = 2000 characters, so the summary keeps the first 1500 and
  // adds an ellipsis.
  const std::string long_text = "  " + std::string(1990, 'a') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 \n";
  EXPECT_EQ(anthropic_body_summary(long_text), std::string(1500, 'a') + "\u2026");
  // After trimming, 1499 + 1 = 1500 characters remain, which take 1501 bytes in UTF-8. The text
  // comes back whole, so the limit counts characters and not bytes.
  EXPECT_EQ(anthropic_body_summary(" " + std::string(1499, 'b') + "\u00e9 "), std::string(1499, 'b') + "\u00e9");

  // An empty system array and a null thinking member both report true, so the presence of the key
  // decides and not its value. The extra braces around the message and its content make each an
  // array of one element.
  const auto body = json{{"model", "m"},
                         {"system", json::array()},
                         {"thinking", nullptr},
                         {"tools", json::array({1, 2})},
                         {"messages",
                          {{{"role", "user"},
                            {"content",
                             {{{"type", "image"},
                               {"source", {{"type", "base64"}, {"data", std::string(4001, 'A')}}}}}}}}}};
  // Four base64 characters carry three bytes, so 4001 * 3 / 4 = 3000.75, reported as 3001. Data in
  // a typed image source is not counted a second time as suspected inline base64.
  EXPECT_EQ(anthropic_request_shape_summary(body),
            "messages=1 tools=2 system=true thinking=true text_chars=5 typed_media_count=1 "
            "typed_media_base64_chars=4001 typed_media_est_bytes=3001 suspected_inline_base64_chars=0");
  // A body that is not an object gives zeros and false values and does not throw, so the summary
  // can be logged for any input.
  EXPECT_EQ(anthropic_request_shape_summary(json::array()),
            "messages=0 tools=0 system=false thinking=false text_chars=0 typed_media_count=0 "
            "typed_media_base64_chars=0 typed_media_est_bytes=0 suspected_inline_base64_chars=0");
}

}  // namespace
}  // namespace morvane::model::anthropic_client_test
