/*
 * Runs the Gemini client against a local TLS server that plays back scripted or recorded answers,
 * and checks what the caller gets, what goes over the wire and what is logged to stderr. The
 * fixture holds one endpoint, one request body and one stream sink; a case changes those fields,
 * enqueues an answer and then calls send() or stream(). Answers have to be enqueued before the
 * call, because the call blocks until the reply is complete. Streamed deltas collect in forwarded,
 * and gemini_response decodes the assembled reply so that both views can be compared.
 */
#include "model/detail/clients/gemini_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model/codecs/gemini_codec.hpp"
#include "net/net_test_support.hpp"

namespace morvane::model::gemini_client_test {
namespace {

using nlohmann::json;
using testing::FakeProviderServer;
using testing::ScriptedResponse;
using testing::SseOut;
using namespace std::chrono_literals;

// One emitted delta with the number it was given. The delta is copied, because emit only gets a
// reference and the checks run after the stream has ended.
struct Forwarded {
  std::uint64_t sequence;
  ModelStreamDelta delta;
};

// Returns the whole file unparsed. A file that cannot be opened gives an empty string here, so the
// problem only shows in the caller's parse or comparison.
std::string recording_text(const std::string& name) {
  std::ifstream in(testing::recordings_folder() / "gemini" / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class GeminiClientTest : public ::testing::Test {
 protected:
  // The server speaks TLS, so its test CA is trusted before the client is built. A failed
  // assertion in SetUp keeps the test body from running, so no test uses a client that was not
  // built.
  void SetUp() override {
    net::test::trust_test_ca();
    auto built = build_model_http_client();
    ASSERT_TRUE(built) << built.error();
    client = *built;
    // Retries wait no time here.
    client.sleep = [](std::chrono::steady_clock::duration, async::CancellationToken cancel) {
      // Only the delay is replaced. The token is still handed on, so a cancelled request can still
      // end while it waits between attempts.
      return net::sleep_unless_cancelled(0ms, std::move(cancel));
    };
    endpoint.base_url = server.base_url();
    endpoint.model = "gemini-test";
    endpoint.api_key = server.api_key();
    endpoint.config = json::object();
    endpoint.protocol = EndpointProtocol::GeminiGenerateContent;
    endpoint.provider = EndpointProvider::Gemini;
    sink.target.run_id = "run-1";
    // The lambda keeps a pointer to the fixture. GoogleTest builds a new fixture for each test, so
    // forwarded starts empty in each of them, but not between two streams of one test.
    sink.target.emit = [this](std::uint64_t sequence, const ModelStreamDelta& delta) {
      forwarded.push_back({sequence, delta});
      return std::expected<void, std::string>();
    };
  }

  // Reads endpoint and body at the time of the call, so a test changes the fields first and then
  // sends.
  std::expected<json, std::string> send(async::CancellationToken cancel = {}) {
    return gemini_generate_content_request(client, endpoint, body, cancel);
  }
  // The client updates sink.sequence and sink.streamed in place. A second stream in the same test
  // numbers on from the first unless the test resets both.
  std::expected<json, std::string> stream(async::CancellationToken cancel = {}) {
    return gemini_stream_generate_content(client, endpoint, body, cancel, sink);
  }

  // Declared first so that it is destroyed last, after the client that talks to it. SetUp takes
  // the base URL and the key from it, so the endpoint points at this instance.
  FakeProviderServer server{{.tls = true}};
  ModelHttpClient client;
  ProviderEndpoint endpoint;
  // One content entry and a generationConfig, but no tools and no system text. The summaries
  // expected in the log lines, contents=1 tools=0 system=false generation_config=true, follow from
  // this value.
  json body = json::parse(R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":{"topK":2}})");
  TurnStreamSink sink;
  std::vector<Forwarded> forwarded;
};

TEST_F(GeminiClientTest, PostsThePlainRequestAndLogsUsageAndStatus) {
  // The same recording is parsed again below as the expected value, so the reply has to come back
  // with nothing added or dropped.
  server.enqueue(ScriptedResponse::replay_body(testing::recordings_folder() / "gemini" / "google-text.json"));
  ::testing::internal::CaptureStderr();
  auto response = send();
  const auto logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(*response, json::parse(recording_text("google-text.json")));
  // The usage line comes before the status line. Reasoning is counted apart from output: 9 input +
  // 28 output + 244 reasoning = 281 total.
  EXPECT_EQ(logged,
            "[gemini] response usage id=Un6LacrVMcjUxs0PmJfWoQc model=gemini-test input_tokens=9 "
            "cache_read_input_tokens=0 cached_input_tokens=0 total_input_tokens=9 itpm_input_tokens=9 "
            "output_tokens=28 reasoning_tokens=244 total_tokens=281\n"
            "[gemini] Gemini response status=200 model=gemini-test summary=contents=1 tools=0 system=false "
            "generation_config=true\n");
  // The key must stay out of the log. It must also stay out of the request target, checked below,
  // since the target is part of the URL that error lines print.
  EXPECT_EQ(logged.find(server.api_key()), std::string::npos);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/models/gemini-test:generateContent");
  EXPECT_EQ(requests[0].header("x-goog-api-key"), server.api_key());
  // A count of one shows that the header is not sent twice, which reading its value alone would
  // not reveal.
  EXPECT_EQ(requests[0].header_count("x-goog-api-key"), 1u);
  // Compared as text, not as parsed JSON, so the client may not add fields or reformat the body.
  EXPECT_EQ(requests[0].body, body.dump());
  EXPECT_EQ(requests[0].target.find(server.api_key()), std::string::npos);
}

TEST_F(GeminiClientTest, TurnsFailedAnswersIntoErrorsAndLogLines) {
  const auto url = server.url("/models/gemini-test:generateContent");
  const auto summary = "contents=1 tools=0 system=false generation_config=true";
  // Each case gives one answer, the start of the error the caller sees and the exact log output.
  // The message is taken from error.message if that is a string, then from the top-level message,
  // and otherwise a fixed text is used; {"error":{"message":7},"message":"top"} therefore gives
  // "top".
  const struct {
    const char* name;
    ScriptedResponse answer;
    std::string error;
    std::string line;
  } cases[] = {
      {"200 not json", ScriptedResponse::text(200, " not json \n"), "Google Gemini response was invalid JSON: ",
       fmt::format("[gemini] Gemini invalid JSON status=200 url={} model=gemini-test summary={} body=not json\n", url,
                   summary)},
      {"500 html page", ScriptedResponse::text(500, "<html>oops</html>", "text/html"),
       "Google Gemini request failed with HTTP 500: <html>oops</html>",
       fmt::format(
           "[gemini] Gemini invalid JSON status=500 url={} model=gemini-test summary={} body=<html>oops</html>\n", url,
           summary)},
      {"400 error message", ScriptedResponse::json(400, R"({"error":{"message":"bad key","code":400}})"),
       "Google Gemini request failed with HTTP 400: bad key",
       fmt::format("[gemini] Gemini error status=400 url={} model=gemini-test summary={} detail=bad key "
                   "body={{\"error\":{{\"message\":\"bad key\",\"code\":400}}}}\n",
                   url, summary)},
      {"400 top message", ScriptedResponse::json(400, R"({"error":{"message":7},"message":"top"})"),
       "Google Gemini request failed with HTTP 400: top",
       fmt::format("[gemini] Gemini error status=400 url={} model=gemini-test summary={} detail=top "
                   "body={{\"error\":{{\"message\":7}},\"message\":\"top\"}}\n",
                   url, summary)},
      {"404 no message", ScriptedResponse::json(404, "[]"),
       "Google Gemini request failed with HTTP 404: Unknown Gemini provider error",
       fmt::format("[gemini] Gemini error status=404 url={} model=gemini-test summary={} "
                   "detail=Unknown Gemini provider error body=[]\n",
                   url, summary)},
  };
  for (const auto& c : cases) {
    server.enqueue(c.answer);
    ::testing::internal::CaptureStderr();
    auto response = send();
    const auto logged = ::testing::internal::GetCapturedStderr();
    // Has to stop the test here, since error() may not be read from an expected that holds a
    // value.
    ASSERT_FALSE(response) << c.name;
    EXPECT_TRUE(response.error().starts_with(c.error)) << c.name << ": " << response.error();
    // An expected text ending in ": " is followed by the JSON parser's own message. Its wording is
    // not pinned; the check only asks that something follows the prefix.
    if (c.error.ends_with(": ")) {
      EXPECT_GT(response.error().size(), c.error.size()) << c.name;
    }
    EXPECT_EQ(logged, c.line) << c.name;
  }

  // Quota answers are retried by the transport; the last one is reported.
  const auto quota = recording_text("google-429-retry-info.json");
  // One answer for each attempt: the transport tries a 429 three times in all, and the third
  // answer becomes the error.
  for (int i = 0; i < 3; ++i) server.enqueue(ScriptedResponse::json(429, quota));
  ::testing::internal::CaptureStderr();
  auto response = send();
  const auto logged = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "Google Gemini request failed with HTTP 429: You exceeded your current quota, please check your plan.");
  // The error line opens the captured text, so the attempts before it wrote nothing ahead of it.
  EXPECT_TRUE(logged.starts_with("[gemini] Gemini error status=429 ")) << logged;
  // The five cases above took one request each, which shows that the 200, 400, 404 and 500 answers
  // were not retried. The quota case adds three, giving 8.
  EXPECT_EQ(server.request_count(), 5u + 3u);
}

TEST_F(GeminiClientTest, LogExcerptsAndSummaries) {
  // One character over the limit of 1500, so the last x is replaced by three dots.
  const std::string long_text(1501, 'x');
  EXPECT_EQ(gemini_log_excerpt(long_text), std::string(1500, 'x') + "...");
  // White space is trimmed before the length is measured. The 1500 y's fit exactly once the ends
  // are gone, so no dots are added.
  EXPECT_EQ(gemini_log_excerpt(" \n" + std::string(1500, 'y') + "\t "), std::string(1500, 'y'));
  // The limit counts characters, not bytes. Each é takes two bytes in UTF-8, so 1501 of them are
  // 3002 bytes and the cut comes after 3000 bytes, never inside a character.
  std::string wide;
  for (int i = 0; i < 1501; ++i) wide += "é";
  std::string wide_cut;
  for (int i = 0; i < 1500; ++i) wide_cut += "é";
  EXPECT_EQ(gemini_log_excerpt(wide), wide_cut + "...");

  // Array entries are counted whatever they hold, and an empty generationConfig still counts as
  // present.
  EXPECT_EQ(gemini_request_summary(json::parse(R"({"contents":[1,2,3],"generationConfig":{}})")),
            "contents=3 tools=0 system=false generation_config=true");
  // contents that is not an array counts as 0, while system_instruction counts by its key alone,
  // so null still gives system=true.
  EXPECT_EQ(gemini_request_summary(json::parse(R"({"contents":"x","tools":[{}],"system_instruction":null})")),
            "contents=0 tools=1 system=true generation_config=false");
}

TEST_F(GeminiClientTest, UsageLinesOnlyForReportedCounts) {
  // An empty line means that nothing is logged. That holds when usageMetadata is missing and when
  // it has no usable count: -1 is not one. Once a single count is usable the line is written, with
  // 0 for the others.
  const struct {
    const char* response;
    std::string line;
  } cases[] = {
      {R"({"candidates":[]})", ""},
      {R"({"usageMetadata":{"trafficType":"x","promptTokenCount":-1}})", ""},
      {R"({"usageMetadata":{"totalTokenCount":9}})",
       "[gemini] response usage id=unknown model=m input_tokens=0 cache_read_input_tokens=0 cached_input_tokens=0 "
       "total_input_tokens=0 itpm_input_tokens=0 output_tokens=0 reasoning_tokens=0 total_tokens=9\n"},
      {R"({"responseId":"r","usageMetadata":{"promptTokenCount":5,"cachedContentTokenCount":2,
           "candidatesTokenCount":1.0,"thoughtsTokenCount":3}})",
       "[gemini] response usage id=r model=m input_tokens=5 cache_read_input_tokens=2 cached_input_tokens=2 "
       "total_input_tokens=5 itpm_input_tokens=5 output_tokens=0 reasoning_tokens=3 total_tokens=0\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // Counts are printed as reported and not worked out from each other. In the last case 1.0 is
    // no integer, so output_tokens is 0, and the missing total stays 0 although 5 input tokens are
    // known. The 2 cached tokens are not added to the 5.
    gemini_usage_metadata(json::parse(c.response), "m");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.response;
  }
}

TEST_F(GeminiClientTest, RefusesEndpointsOfOtherProviders) {
  // Only the provider changes; the protocol stays GeminiGenerateContent. The refusal therefore
  // rests on the provider, and both entry points give the same text without a streaming prefix.
  endpoint.provider = EndpointProvider::Anthropic;
  EXPECT_EQ(send().error(), "Anthropic requests must use their matching client.");
  EXPECT_EQ(stream().error(), "Anthropic requests must use their matching client.");
  endpoint.provider = EndpointProvider::AzureOpenAi;
  EXPECT_EQ(send().error(), "Azure OpenAI requests must use their matching client.");
  // The check comes before any network use, and the sink is not even sent a Done.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(forwarded.empty());
}

TEST_F(GeminiClientTest, StreamsTheRecordedRepliesAndAssemblesThem) {
  // text_deltas and calls are the numbers of forwarded deltas of each kind, without the closing
  // Done. usage_line is all that the stream may write to stderr.
  const struct {
    const char* file;
    std::size_t text_deltas;
    std::size_t calls;
    std::string usage_line;
  } cases[] = {
      {"google-text.chunks.txt", 3, 0,
       "[gemini] response usage id=bH6LaZW8Fp_3nsEPqtaSwQ4 model=gemini-test input_tokens=9 "
       "cache_read_input_tokens=0 cached_input_tokens=0 total_input_tokens=9 itpm_input_tokens=9 output_tokens=23 "
       "reasoning_tokens=185 total_tokens=217\n"},
      {"google-reasoning.chunks.txt", 3, 0,
       "[gemini] response usage id=dX6LadKVC7SZ28oPr9yJoQs model=gemini-test input_tokens=9 "
       "cache_read_input_tokens=0 cached_input_tokens=0 total_input_tokens=9 itpm_input_tokens=9 output_tokens=29 "
       "reasoning_tokens=256 total_tokens=294\n"},
      {"google-tool-call.chunks.txt", 1, 1,
       "[gemini] response usage id=b36LacjwM668nsEP2tbsgQQ model=gemini-test input_tokens=29 "
       "cache_read_input_tokens=0 cached_input_tokens=0 total_input_tokens=29 itpm_input_tokens=29 "
       "output_tokens=15 reasoning_tokens=45 total_tokens=89\n"},
      {"google-tool-call-gemini3.chunks.txt", 1, 1,
       "[gemini] response usage id=QHiLaa6LBrb8vdIPoNztsAg model=gemini-test input_tokens=29 "
       "cache_read_input_tokens=0 cached_input_tokens=0 total_input_tokens=29 itpm_input_tokens=29 "
       "output_tokens=15 reasoning_tokens=804 total_tokens=848\n"},
  };
  for (const auto& c : cases) {
    // The sink and the list outlive each round, so they are reset by hand. Without this the second
    // recording would not start at sequence 1 and the count check would include old deltas.
    forwarded.clear();
    sink.sequence = 0;
    sink.streamed = false;
    // Pieces of 97 do not line up with the ends of events, so the client has to put events
    // together from several reads.
    server.enqueue(ScriptedResponse::replay_stream(testing::recordings_folder() / "gemini" / c.file).split_every(97));
    ::testing::internal::CaptureStderr();
    auto reply = stream();
    const auto logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply) << c.file << ": " << reply.error();
    // A successful stream logs its usage line only; the status line of the plain request is not
    // written here.
    EXPECT_EQ(logged, c.usage_line) << c.file;
    EXPECT_EQ(server.requests().back().target, "/models/gemini-test:streamGenerateContent?alt=sse");
    EXPECT_EQ(server.requests().back().header("accept"), "text/event-stream");

    // The extra one is the Done. google-text has 3 text deltas and no call, so 4 entries numbered
    // 1 to 4.
    ASSERT_EQ(forwarded.size(), c.text_deltas + c.calls + 1) << c.file;
    for (std::size_t i = 0; i < forwarded.size(); ++i) EXPECT_EQ(forwarded[i].sequence, i + 1) << c.file;
    EXPECT_TRUE(std::holds_alternative<ModelStreamDelta::Done>(forwarded.back().delta.value));
    // The sink holds the last number used, not the next one.
    EXPECT_EQ(sink.sequence, forwarded.size());
    EXPECT_TRUE(sink.streamed);

    // The reply put together from the stream goes through the same decoder as a plain reply. It
    // has to agree with what was forwarded piece by piece.
    auto decoded = gemini_response(*reply);
    ASSERT_TRUE(decoded) << decoded.error();
    std::vector<ModelToolCall> streamed_calls;
    std::string streamed_text;
    for (const auto& f : forwarded) {
      if (const auto* call = std::get_if<ModelStreamDelta::ToolCall>(&f.delta.value)) {
        // Gemini calls have no separate item id, so the delta carries the call id in both places.
        EXPECT_EQ(call->item_id, call->call.call_id);
        streamed_calls.push_back(call->call);
      }
      if (const auto* text = std::get_if<ModelStreamDelta::TextDelta>(&f.delta.value)) streamed_text += text->delta;
    }
    // This compares ids too. A caller that acted on a streamed call must find the same id in the
    // final reply, or its result could not be matched to the call.
    EXPECT_EQ(decoded->tool_calls, streamed_calls) << c.file;
    for (const auto& call : decoded->tool_calls) {
      // The id has the client side's own prefix, and the signature has to survive decoding so that
      // the call can be replayed with it.
      EXPECT_TRUE(call.call_id->starts_with("gemini-local-call-"));
      EXPECT_TRUE(call.thought_signature.has_value());
    }
    EXPECT_EQ(decoded->text.value_or(""), streamed_text) << c.file;
    const auto& parts = (*reply)["candidates"][0]["content"]["parts"];
    EXPECT_EQ((*reply)["candidates"][0]["content"]["role"], "model");
    // The recordings differ in where the signature sits, so either end of the list is accepted.
    EXPECT_TRUE(parts.back().contains("thoughtSignature") || parts.front().contains("thoughtSignature")) << c.file;
    EXPECT_EQ(std::get<NativeContent>(decoded->message).items["parts"], parts);
  }
}

TEST_F(GeminiClientTest, StreamEdgeCases) {
  // A stream without events is no failure. It gives a reply with one empty model message, and the
  // sink gets only the Done, which does not set sink.streamed.
  server.enqueue(ScriptedResponse::sse({}));
  auto empty = stream();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->dump(), R"({"candidates":[{"content":{"parts":[],"role":"model"}}]})");
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_FALSE(sink.streamed);

  server.enqueue(ScriptedResponse::replay_stream(testing::recordings_folder() / "gemini" /
                                                 "google-stream-no-args-tool-call.chunks.txt"));
  // forwarded and the sink are not reset here; only the assembled reply is checked.
  auto pieces = stream();
  ASSERT_TRUE(pieces) << pieces.error();
  auto assembled = gemini_response(*pieces);
  ASSERT_TRUE(assembled) << assembled.error();
  ASSERT_EQ(assembled->tool_calls.size(), 4u);
  EXPECT_EQ(assembled->tool_calls[3].arguments, json({{"id", "C"}}));

  // The HTTP status is fine but the event is cut off in the middle of its JSON. The error keeps
  // the streaming prefix and then names the event.
  server.enqueue(ScriptedResponse::sse({{"{\"candidates\":["}}));
  auto invalid = stream();
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(
      invalid.error().starts_with("Google Gemini streaming request failed: Gemini streaming event was invalid JSON: "))
      << invalid.error();

  // A refused request has a different prefix, with the HTTP status in it, because no event was
  // read.
  server.enqueue(ScriptedResponse::json(400, R"({"error":{"message":"bad"}})"));
  auto refused = stream();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Google Gemini streaming request failed with HTTP 400: ")) << refused.error();

  // Accepts the text and refuses only the Done. The whole reply has arrived by then, yet the
  // sink's error still makes the call fail, with "gone" behind the streaming prefix.
  sink.target.emit = [](std::uint64_t, const ModelStreamDelta& delta) -> std::expected<void, std::string> {
    if (std::holds_alternative<ModelStreamDelta::Done>(delta.value)) return std::unexpected(std::string("gone"));
    return {};
  };
  server.enqueue(ScriptedResponse::sse({{R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})"}}));
  auto done_failed = stream();
  ASSERT_FALSE(done_failed);
  EXPECT_EQ(done_failed.error(), "Google Gemini streaming request failed: gone");
}

// Blank lines are dropped, so an index into the result is the number of an event and the test
// below can leave out one event by its position.
std::vector<std::string> recording_lines(const std::string& name) {
  std::istringstream text(recording_text(name));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The recorded stream opens with a part marked as a thought, then streams
// three calls in pieces, each closed by a nameless part.
TEST_F(GeminiClientTest, RecordedThoughtsStayOutOfTheAnswerAndOverlappingCallsAreKept) {
  auto lines = recording_lines("google-stream-no-args-tool-call.chunks.txt");
  // The test below drops the event at index 5. These checks fail first if the recording changes
  // and that index no longer holds the nameless closing part.
  ASSERT_EQ(lines.size(), 15u);
  ASSERT_EQ(json::parse(lines[5])["candidates"][0]["content"]["parts"][0], json::parse(R"({"functionCall":{}})"));
  const auto thought = json::parse(lines[0])["candidates"][0]["content"]["parts"][0];
  ASSERT_EQ(thought["thought"], true);

  // The second case leaves out the first closing part, so the next call begins while the one
  // before is still open.
  const struct {
    const char* name;
    bool drop_first_closing;
  } cases[] = {{"as_recorded", false}, {"second_call_before_first_closes", true}};
  for (const auto& c : cases) {
    forwarded.clear();
    std::vector<SseOut> events;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (c.drop_first_closing && i == 5) continue;
      events.push_back({lines[i]});
    }
    server.enqueue(ScriptedResponse::sse(events));
    auto reply = stream();
    ASSERT_TRUE(reply) << c.name << ": " << reply.error();
    auto decoded = gemini_response(*reply);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();

    // The thought is kept for replay, shown as reasoning, never as answer text.
    const auto& parts = (*reply)["candidates"][0]["content"]["parts"];
    EXPECT_EQ(parts[0], thought) << c.name;
    EXPECT_EQ(std::get<NativeContent>(decoded->message).items["parts"][0], thought) << c.name;
    // The recording has thoughts and calls but no answer text, so text is absent and not an empty
    // string.
    EXPECT_EQ(decoded->text, std::nullopt) << c.name;
    ASSERT_TRUE(decoded->reasoning_text) << c.name;
    EXPECT_TRUE(decoded->reasoning_text->starts_with("**Processing User Requests**")) << c.name;
    std::vector<ModelToolCall> streamed_calls;
    for (const auto& f : forwarded) {
      if (const auto* text = std::get_if<ModelStreamDelta::TextDelta>(&f.delta.value)) {
        EXPECT_EQ(text->delta.find("Processing"), std::string::npos) << c.name;
      }
      if (const auto* call = std::get_if<ModelStreamDelta::ToolCall>(&f.delta.value)) {
        streamed_calls.push_back(call->call);
      }
    }

    // No call is lost when the next one starts before the previous closed.
    ASSERT_EQ(decoded->tool_calls.size(), 4u) << c.name;
    EXPECT_EQ(decoded->tool_calls[0].name, "read_theme");
    // A call that never got arguments decodes to an empty object, not to null.
    EXPECT_EQ(decoded->tool_calls[0].arguments, json::object());
    const char* screens[] = {"A", "B", "C"};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(decoded->tool_calls[i + 1].name, "read_screen") << c.name;
      EXPECT_EQ(decoded->tool_calls[i + 1].arguments, json({{"id", screens[i]}})) << c.name << " " << i;
    }
    // Order, ids and arguments all have to match, so the call without its closing part was
    // forwarded as well.
    EXPECT_EQ(streamed_calls, decoded->tool_calls) << c.name;
  }
}

TEST_F(GeminiClientTest, CancellationDuringASlowResponse) {
  // The held answer keeps the request waiting until release_held(), so the cancel cannot come too
  // late.
  server.enqueue(ScriptedResponse::json(200, "{}").held());
  async::CancellationToken cancel;
  // send() blocks this thread, so another one cancels. It waits up to 5 seconds for the request to
  // reach the server, so that a running request is cancelled and not one that has yet to start.
  std::thread canceller([&] {
    server.wait_for_in_flight(1, 5s);
    cancel.cancel();
  });
  auto plain = send(cancel);
  // Joined before the first ASSERT. An ASSERT returns from the test, and destroying a thread that
  // is still joinable ends the whole program.
  canceller.join();
  server.release_held();
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "operation.cancelled: Google Gemini request cancelled");

  const auto chunk = R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})";
  // The cut falls right after the first event. sizeof("data: ") is 7 with its terminator, and 1
  // more makes 8: six for the prefix and two for the newlines. The second event is due only 5
  // seconds later.
  server.enqueue(ScriptedResponse::sse({{chunk}, {chunk}})
                     .split_at({sizeof("data: ") + std::strlen(chunk) + 1})
                     .delayed(0ms, 5000ms));
  async::CancellationToken stream_cancel;
  sink.target.emit = [&](std::uint64_t sequence, const ModelStreamDelta& delta) {
    forwarded.push_back({sequence, delta});
    // Cancels from inside the first delta. The token is passed by value, so its copies share one
    // state and this reaches the running stream.
    stream_cancel.cancel();
    return std::expected<void, std::string>();
  };
  auto streamed = stream(stream_cancel);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error(),
            "Google Gemini streaming request failed: operation.cancelled: Google Gemini request cancelled");
  // Neither the second text nor a Done follows the cancel.
  EXPECT_EQ(forwarded.size(), 1u);
  // Both cancelled requests must have given back their permits, or later requests would find fewer
  // of them.
  EXPECT_TRUE(net::test::permits_all_free());
}

}  // namespace
}  // namespace morvane::model::gemini_client_test
