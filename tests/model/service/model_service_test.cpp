/*
 * Runs whole model turns through a ModelService against a fake provider server that speaks TLS,
 * then checks both what was sent and what came back. A test queues a scripted answer, builds a
 * settings snapshot pointing at the server, runs a plain or streamed turn, and compares the result
 * with the request the server recorded. Streamed turns also write to a sink whose callback fills a
 * shared log, so the order and numbering of deltas can be checked. Answers must be queued before
 * the turn that uses them, and request counts add up over a test, which is how a refusal before
 * sending is proved. The tool search tests at the end need no server, since they only decide from
 * settings.
 */
#include "model/service/model_service.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "model/service/counted_turn.hpp"
#include "model/service/input_tokens.hpp"
#include "model/detail/service/model_service_send.hpp"
#include "net/net_test_support.hpp"
#include "utils/json/text_writer.hpp"

namespace morvane::model {
namespace {

using testing::FakeProviderServer;
using testing::ScriptedResponse;
using testing::SseOut;
using namespace std::chrono_literals;

std::filesystem::path recording(const std::string& name) { return testing::recordings_folder() / name; }

// What reached the sink, in order.
struct DeltaLog {
  // Guards deltas, because the emit callback and the reading test share this object; both take the
  // lock.
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, ModelStreamDelta>> deltas;

  // Returns a copy made while the lock is held, so a test can walk the result without holding the
  // mutex.
  std::vector<std::pair<std::uint64_t, ModelStreamDelta>> taken() {
    std::lock_guard lock(mutex);
    return deltas;
  }
};

// The callback captures the shared pointer by value, so the log lives as long as any copy of the
// sink's callback. It reports success for each delta, so a turn that fails in these tests does not
// fail because of its sink.
TurnStreamSink recording_sink(const std::shared_ptr<DeltaLog>& log) {
  TurnStreamSink sink;
  sink.target.run_id = "run-1";
  sink.target.emit = [log](std::uint64_t sequence, const ModelStreamDelta& delta) -> std::expected<void, std::string> {
    std::lock_guard lock(log->mutex);
    log->deltas.emplace_back(sequence, delta);
    return {};
  };
  return sink;
}

// Joins just the text pieces and skips other kinds, such as Done or a tool call. Comparing the
// result with the reply's text shows that streaming lost, doubled or reordered nothing.
std::string text_of(const std::vector<std::pair<std::uint64_t, ModelStreamDelta>>& deltas) {
  std::string text;
  for (const auto& [sequence, delta] : deltas)
    if (const auto* piece = std::get_if<ModelStreamDelta::TextDelta>(&delta.value)) text += piece->delta;
  return text;
}

// The first delta carries 1, not 0, so index i must hold i + 1; a log of two deltas has to read 1,
// 2. A gap, a repeat or a swapped pair fails here.
void expect_numbered_from_one(const std::vector<std::pair<std::uint64_t, ModelStreamDelta>>& deltas) {
  for (std::size_t i = 0; i < deltas.size(); ++i) EXPECT_EQ(deltas[i].first, i + 1);
}

ModelTurnRequest hello_request() {
  ModelTurnRequest request;
  request.instructions = "Be brief.";
  request.messages.push_back(TextContent{ModelMessageRole::User, "Hello", {}});
  return request;
}

// Adds one tool to the plain greeting. Its schema has a lowercase type and an additionalProperties
// entry on purpose, as the Gemini test relies on both being changed on the way out.
ModelTurnRequest weather_request() {
  ModelTurnRequest request = hello_request();
  request.tools.push_back(ModelToolDefinition{
      "weather", "Weather of a city", nlohmann::json{{"type", "object"}, {"additionalProperties", false}}, false});
  return request;
}

// Describes one endpoint in the order the tests fill it in by position. A new field belongs at the
// end with a default, or the existing braces would assign their values to the wrong members.
struct EndpointSetup {
  std::string provider;
  std::string protocol;
  std::string model;
  std::optional<std::string> base_url;
  std::string config = "{}";
  bool enabled = true;
};

// Starts from the default settings and appends one record per setup, all with the same key. Ids
// count from 1 in list order, so two setups become endpoint-1 and endpoint-2, and a test passes
// one of these as the selected id. With no selection the active id stays empty and the code under
// test has to choose for itself.
settings::SettingsSnapshot snapshot_with(const std::vector<EndpointSetup>& setups, std::string api_key = "test-key",
                                         std::optional<std::string> selected = std::nullopt) {
  settings::SettingsSnapshot snapshot = settings::default_settings_snapshot();
  int n = 0;
  for (const auto& setup : setups) {
    settings::ModelEndpointRecord record;
    // The counter is raised before use, which makes the first id endpoint-1.
    record.id = "endpoint-" + std::to_string(++n);
    record.name = setup.provider + " endpoint";
    record.provider = setup.provider;
    record.protocol = setup.protocol;
    record.base_url = setup.base_url;
    record.model = setup.model;
    record.auth_kind = "api_key";
    record.config_json = setup.config;
    record.api_key = api_key;
    record.api_key_configured = true;
    record.enabled = setup.enabled;
    snapshot.model_endpoints.push_back(std::move(record));
  }
  snapshot.active_model_endpoint_id = std::move(selected);
  return snapshot;
}

// Parsing drops spacing and key order, so this suits checks on fields. Tests about the exact bytes
// compare the raw body instead.
nlohmann::json body_of(const testing::RecordedRequest& request) { return nlohmann::json::parse(request.body); }

class ModelServiceTest : public ::testing::Test {
 protected:
  // The server uses a certificate from the test authority, so that authority is trusted before any
  // turn connects. A failed assertion here makes the framework skip the test body, which is why
  // the tests may dereference the service without checking it.
  void SetUp() override {
    net::test::trust_test_ca();
    auto built = model_service_new();
    ASSERT_TRUE(built) << built.error();
    service.emplace(std::move(*built));
  }

  // Lets go of answers that were queued as held, before the fixture's members are destroyed. The
  // cancellation test leaves such answers behind.
  void TearDown() override { server.release_held(); }

  // The base URL already ends in /v1, and the client adds the rest: the plain turn arrives at
  // /v1/responses. The config string is stored as JSON text and can mix local settings with fields
  // for the provider.
  settings::SettingsSnapshot openai(std::string model = "gpt-5-mini", std::string config = "{}") {
    return snapshot_with({{"openai", "openai_responses", std::move(model), server.url("/v1"), std::move(config)}},
                         server.api_key());
  }
  // Takes the bare server address, unlike the OpenAI helper; the client itself adds
  // /openai/v1/responses.
  settings::SettingsSnapshot azure() {
    return snapshot_with({{"azure_openai", "openai_responses", "gpt-5-mini", server.base_url()}}, server.api_key());
  }
  // Also takes the bare address, from which the client builds /v1/messages, or
  // /v1/messages/count_tokens when it asks for a count.
  settings::SettingsSnapshot anthropic(std::string config = "{}") {
    return snapshot_with({{"anthropic", "anthropic_messages", "claude-sonnet-4-5", server.base_url(), std::move(config)}},
                         server.api_key());
  }
  // The version part /v1beta is in the base URL here, and the client appends the model name and
  // the action to it.
  settings::SettingsSnapshot gemini() {
    return snapshot_with({{"gemini", "gemini_generate_content", "gemini-3.5-flash", server.url("/v1beta")}},
                         server.api_key());
  }

  // Declared before the service, so it is destroyed after it and outlasts the client that talks to
  // it.
  FakeProviderServer server{{.tls = true}};
  // Optional because building a service can fail, so it is filled in SetUp rather than by a
  // constructor.
  std::optional<ModelService> service;
  // Passed to ordinary turns and not cancelled by any test; the tests about cancelling use a token
  // of their own.
  async::CancellationToken cancel;
  std::shared_ptr<DeltaLog> log = std::make_shared<DeltaLog>();
};

// Shows which config entries steer the client and which reach the provider. Neither
// countInputTokens nor maxMediaItems may appear in the body, since they are local settings. The
// output limit of 8000 comes from neither the caller nor this config, so it is the default.
TEST_F(ModelServiceTest, OpenAiPlainTurnSendsTheResponsesBodyAndDecodesTheReply) {
  server.enqueue(ScriptedResponse::replay_body(recording("openai-responses/azure-text.1.json")));

  auto turn = complete_model_turn(*service, openai("gpt-5-mini", R"({"countInputTokens":false,"maxMediaItems":4})"),
                                  hello_request(), cancel, std::nullopt);
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_EQ(turn->text, "Word");
  ASSERT_TRUE(turn->usage);
  EXPECT_EQ(turn->usage->input_tokens, 11u);
  EXPECT_EQ(turn->usage->output_tokens, 11u);
  EXPECT_EQ(turn->response_id, "resp_0d6bb044bb6ff37200698c51948054819385e24e2ad931ae6e");

  ASSERT_EQ(server.request_count(), 1u);
  const auto sent = server.requests()[0];
  EXPECT_EQ(sent.path, "/v1/responses");
  EXPECT_EQ(sent.header("authorization"), "Bearer " + server.api_key());
  const nlohmann::json body = body_of(sent);
  EXPECT_EQ(body["model"], "gpt-5-mini");
  EXPECT_EQ(body["truncation"], "disabled");
  EXPECT_EQ(body["max_output_tokens"], 8000);
  EXPECT_EQ(body["include"], nlohmann::json::array({"reasoning.encrypted_content"}));
  EXPECT_EQ(body["reasoning"], (nlohmann::json{{"effort", "medium"}}));
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_FALSE(body.contains("countInputTokens"));
  EXPECT_FALSE(body.contains("maxMediaItems"));
}

// A caller's limit replaces the default of 8000. Zero is an error and not a way of asking for the
// default, which is what nullopt does.
TEST_F(ModelServiceTest, CallerOutputLimitReachesTheBodyAndAZeroLimitNeverReachesTheNetwork) {
  server.enqueue(ScriptedResponse::replay_body(recording("openai-responses/azure-text.1.json")));
  ASSERT_TRUE(complete_model_turn(*service, openai(), hello_request(), cancel, 1234));
  EXPECT_EQ(body_of(server.requests()[0])["max_output_tokens"], 1234);

  auto refused = complete_model_turn(*service, openai(), hello_request(), cancel, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "input.invalid: output limit must be positive");
  // Still the one request of the first turn, so the zero limit was refused before anything was
  // sent.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(ModelServiceTest, OpenAiStreamedTurnForwardsNumberedDeltasAndDecodesTheCompletedResponse) {
  server.enqueue(ScriptedResponse::replay_stream(recording("openai-responses/azure-text.1.chunks.txt")));
  TurnStreamSink sink = recording_sink(log);

  auto turn = stream_model_turn(*service, openai(), hello_request(), cancel, sink);
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_EQ(turn->text, "Hello");
  EXPECT_TRUE(sink.streamed);

  const auto deltas = log->taken();
  // One text piece and one end marker. The sink's own counter must agree with the log, so it
  // stands at 2 after them.
  ASSERT_EQ(deltas.size(), 2u);
  expect_numbered_from_one(deltas);
  EXPECT_EQ(text_of(deltas), "Hello");
  EXPECT_TRUE(std::holds_alternative<ModelStreamDelta::Done>(deltas.back().second.value));
  EXPECT_EQ(sink.sequence, 2u);

  const nlohmann::json body = body_of(server.requests()[0]);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["max_output_tokens"], 8000);
  // The flag is written into the prepared text as the writer would place it.
  EXPECT_EQ(server.requests()[0].body, morvane::json::write_json_compact(body));
}

// A stream can break after text has already been handed on. The turn then fails as a whole, but
// the delivered deltas stay delivered and streamed stays true, so a caller can tell that some
// output was already shown. The two cases cover a stream that just stops and one that reports an
// error event.
TEST_F(ModelServiceTest, FailedStreamKeepsWhatItDeliveredAndStaysStreamed) {
  struct Case {
    std::string name;
    bool anthropic;
    std::vector<SseOut> events;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"openai without completion event",
       false,
       {{R"({"type":"response.output_text.delta","item_id":"msg_1","delta":"Hel"})"},
        {R"({"type":"response.output_text.delta","item_id":"msg_1","delta":"lo"})"}},
       "OpenAI streaming request failed: OpenAI streaming response ended before a completed response event."},
      {"anthropic error event",
       true,
       {{R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})", "content_block_start"},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})",
         "content_block_delta"},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})",
         "content_block_delta"},
        {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", "error"}},
       "Anthropic streaming request failed: Overloaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log for each case. With a shared one the second case would find four deltas numbered
    // 1, 2, 1, 2, and both the size and the numbering checks would fail.
    auto log_of_case = std::make_shared<DeltaLog>();
    server.enqueue(ScriptedResponse::sse(c.events));
    TurnStreamSink sink = recording_sink(log_of_case);

    auto turn = stream_model_turn(*service, c.anthropic ? anthropic() : openai(), hello_request(), cancel, sink);
    ASSERT_FALSE(turn);
    EXPECT_EQ(turn.error(), c.expected);
    EXPECT_TRUE(sink.streamed);
    const auto deltas = log_of_case->taken();
    // Only the two text pieces count: the block start carries empty text and yields no delta, and
    // neither a cut stream nor an error event adds a Done.
    ASSERT_EQ(deltas.size(), 2u);
    expect_numbered_from_one(deltas);
    EXPECT_EQ(text_of(deltas), "Hello");
  }
}

// Azure shares the OpenAI body format but not its way of signing in. The key goes in the api-key
// header, and an authorization header must not be sent beside it.
TEST_F(ModelServiceTest, AzurePlainTurnUsesTheApiKeyHeaderAndDecodesToolCalls) {
  server.enqueue(ScriptedResponse::replay_body(recording("openai-responses/azure-tool-call.1.json")));

  auto turn = complete_model_turn(*service, azure(), weather_request(), cancel, std::nullopt);
  ASSERT_TRUE(turn) << turn.error();
  ASSERT_EQ(turn->tool_calls.size(), 1u);
  EXPECT_EQ(turn->tool_calls[0].name, "weather");
  EXPECT_EQ(turn->tool_calls[0].call_id, "call_YunNGbIwdVJ2i0y0Mybva4Pw");
  // Arguments come back as a parsed JSON object rather than the text the provider wrote, so they
  // compare by content.
  EXPECT_EQ(turn->tool_calls[0].arguments, (nlohmann::json{{"location", "San Francisco"}}));
  EXPECT_EQ(turn->usage->input_tokens, 45u);

  const auto sent = server.requests()[0];
  EXPECT_EQ(sent.path, "/openai/v1/responses");
  EXPECT_EQ(sent.header("api-key"), server.api_key());
  EXPECT_EQ(sent.header_count("authorization"), 0u);
  EXPECT_EQ(body_of(sent)["tools"][0]["name"], "weather");
}

// A tool call is forwarded once, when it is finished, and not in pieces. The recording yields two
// deltas, of which the first must be the whole call.
TEST_F(ModelServiceTest, AzureStreamedTurnForwardsTheFinishedToolCall) {
  server.enqueue(ScriptedResponse::replay_stream(recording("openai-responses/azure-tool-call.1.chunks.txt")));
  TurnStreamSink sink = recording_sink(log);

  auto turn = stream_model_turn(*service, azure(), weather_request(), cancel, sink);
  ASSERT_TRUE(turn) << turn.error();
  ASSERT_EQ(turn->tool_calls.size(), 1u);
  EXPECT_EQ(turn->tool_calls[0].call_id, "call_H5DxLSFnsGhiROnUiDHmgyc8");

  const auto deltas = log->taken();
  ASSERT_EQ(deltas.size(), 2u);
  expect_numbered_from_one(deltas);
  const auto* call = std::get_if<ModelStreamDelta::ToolCall>(&deltas[0].second.value);
  ASSERT_NE(call, nullptr);
  // Compares the entire call, so what the sink saw and what the finished turn returns cannot
  // differ in id, name or arguments without failing here.
  EXPECT_EQ(call->call, turn->tool_calls[0]);
  EXPECT_TRUE(sink.streamed);
  EXPECT_EQ(server.requests()[0].header("api-key"), server.api_key());
}

TEST_F(ModelServiceTest, AnthropicPlainTurnSendsItsHeadersAndMaxTokens) {
  server.enqueue(ScriptedResponse::replay_body(recording("anthropic-messages/anthropic-text.json")));

  // The output budget of 4000 nested in contextBudget becomes max_tokens in the body, while
  // contextBudget itself stays local. Temperature is a provider field and passes through
  // unchanged.
  auto turn = complete_model_turn(*service, anthropic(R"({"contextBudget":{"outputTokens":4000},"temperature":0.5})"),
                                  hello_request(), cancel, std::nullopt);
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_EQ(turn->text,
            "Hello! I'm doing well, thanks for asking. How are you doing today? Is there anything I can help you with?");
  EXPECT_EQ(turn->response_id, "msg_01VdEjxAP5ahtHKrrRdNBteQ");
  EXPECT_EQ(turn->usage->input_tokens, 12u);
  EXPECT_EQ(turn->usage->output_tokens, 29u);

  const auto sent = server.requests()[0];
  EXPECT_EQ(sent.path, "/v1/messages");
  EXPECT_EQ(sent.header("x-api-key"), server.api_key());
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent.header_count("authorization"), 0u);
  const nlohmann::json body = body_of(sent);
  EXPECT_EQ(body["model"], "claude-sonnet-4-5");
  EXPECT_EQ(body["max_tokens"], 4000);
  EXPECT_EQ(body["temperature"], 0.5);
  EXPECT_FALSE(body.contains("contextBudget"));
  EXPECT_FALSE(body.contains("stream"));
}

// The failure text joins the provider's name, the status and the message found inside the JSON
// error body, not the raw body.
TEST_F(ModelServiceTest, AnthropicErrorStatusFailsWithTheProviderDetail) {
  server.enqueue(ScriptedResponse::json(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})"));
  auto turn = complete_model_turn(*service, anthropic(), hello_request(), cancel, std::nullopt);
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error(), "Anthropic request failed with HTTP 400: bad");
}

// Providers and gateways echo the key they were sent; whatever a client
// then writes (error texts, diagnostic lines) must not carry it.
TEST(ModelServiceKeys, AnEchoedKeyNeverLeavesInTextsOrLines) {
  net::test::trust_test_ca();
  const std::string key = "sk-echo-9f3c2a71d4";
  // This server expects the recognisable key chosen above, so the test can search texts for a
  // value it knows. It therefore builds its own server and service in place of the fixture's.
  FakeProviderServer keyed({.tls = true, .api_key = key});
  auto built = model_service_new();
  ASSERT_TRUE(built) << built.error();
  const ModelService service = std::move(*built);
  // The key appears twice, so a client that removes just the first occurrence is caught.
  const std::string echo = "Incorrect API key provided: " + key + ". Check " + key;
  const std::string error_body = nlohmann::json{{"error", {{"message", echo}}}}.dump();

  struct Case {
    const char* name;
    settings::SettingsSnapshot settings;
    bool streamed;
    ScriptedResponse answer;
    const char* opening;  // how the failure text begins
  };
  const auto openai = snapshot_with({{"openai", "openai_responses", "gpt-5-mini", keyed.url("/v1")}}, key);
  const auto azure = snapshot_with({{"azure_openai", "openai_responses", "gpt-5-mini", keyed.base_url()}}, key);
  const auto anthropic =
      snapshot_with({{"anthropic", "anthropic_messages", "claude-sonnet-4-5", keyed.base_url()}}, key);
  const auto gemini =
      snapshot_with({{"gemini", "gemini_generate_content", "gemini-3.5-flash", keyed.url("/v1beta")}}, key);
  // A gateway page that is not JSON takes the other route into the error text, where no message
  // field can be picked out and the key sits in the raw body.
  const std::string html = "<html>gateway refused key " + key + "</html>";
  // The cases cross each provider with the ways a failure can arrive: an error status with JSON,
  // an error status with plain text, and an error event inside a stream that began well. Each
  // opening names the provider and the route, which proves that the intended path produced the
  // text.
  const std::vector<Case> cases = {
      {"openai_plain_status", openai, false, ScriptedResponse::json(401, error_body), "OpenAI request failed with HTTP 401: "},
      {"openai_plain_not_json", openai, false, ScriptedResponse::text(500, html), "OpenAI request failed with HTTP 500: "},
      {"openai_stream_status", openai, true, ScriptedResponse::json(401, error_body),
       "OpenAI streaming request failed with HTTP 401: "},
      {"openai_stream_event", openai, true,
       ScriptedResponse::sse({{nlohmann::json{{"type", "error"}, {"error", {{"message", echo}}}}.dump()}}),
       "OpenAI streaming request failed: OpenAI streaming response failed: "},
      {"azure_plain_status", azure, false, ScriptedResponse::json(401, error_body), "Azure OpenAI request failed with HTTP 401: "},
      {"azure_stream_status", azure, true, ScriptedResponse::json(403, error_body), "Azure OpenAI streaming"},
      {"anthropic_plain_status", anthropic, false, ScriptedResponse::json(401, error_body),
       "Anthropic request failed with HTTP 401: "},
      {"anthropic_plain_not_json", anthropic, false, ScriptedResponse::text(500, html),
       "Anthropic request failed with HTTP 500: "},
      {"anthropic_stream_status", anthropic, true, ScriptedResponse::json(401, error_body),
       "Anthropic streaming request failed with HTTP 401: "},
      {"anthropic_stream_event", anthropic, true,
       ScriptedResponse::sse({{nlohmann::json{{"type", "error"}, {"error", {{"message", echo}}}}.dump(), "error"}}),
       "Anthropic streaming request failed: Incorrect API key provided: "},
      {"gemini_plain_status", gemini, false, ScriptedResponse::json(400, error_body), "Google Gemini request failed with HTTP 400: "},
      {"gemini_plain_not_json", gemini, false, ScriptedResponse::text(500, html),
       "Google Gemini request failed with HTTP 500: "},
      {"gemini_stream_status", gemini, true, ScriptedResponse::json(400, error_body),
       "Google Gemini streaming request failed with HTTP 400: "},
  };
  async::CancellationToken cancel;
  for (const auto& c : cases) {
    keyed.enqueue(c.answer);
    ::testing::internal::CaptureStderr();
    // Default construction holds a value, so a turn that was never assigned would count as a
    // success and fail the assertion below.
    std::expected<ModelTurnResponse, std::string> turn;
    if (c.streamed) {
      // No target is set, as the scripted streams here carry no text to forward, just an error
      // status or a single error event.
      TurnStreamSink sink;
      turn = stream_model_turn(service, c.settings, hello_request(), cancel, sink);
    } else {
      turn = complete_model_turn(service, c.settings, hello_request(), cancel, std::nullopt);
    }
    // The capture must end before any assertion that can leave the test. Otherwise it would still
    // be open when the test returns, and the lines would be lost.
    const std::string lines = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(turn) << c.name;
    EXPECT_TRUE(turn.error().starts_with(c.opening)) << c.name << ": " << turn.error();
    EXPECT_EQ(turn.error().find(key), std::string::npos) << c.name << ": " << turn.error();
    // Searches for a middle part of the key as well, so a form that merely trims or masks its ends
    // does not pass.
    EXPECT_EQ(turn.error().find("9f3c2a71"), std::string::npos) << c.name;
    EXPECT_EQ(lines.find("9f3c2a71"), std::string::npos) << c.name << ": " << lines;
    // What was echoed stays readable around the removed key.
    if (turn.error().find("Incorrect API key provided") != std::string::npos) {
      // Both occurrences must be replaced and the words around them kept. The plain text pages do
      // not contain this phrase, so for them only the absence of the key is checked.
      EXPECT_NE(turn.error().find("Incorrect API key provided: [redacted]. Check [redacted]"), std::string::npos)
          << c.name << ": " << turn.error();
    }
  }
  // Every request carried the key: the echo was the only way back.
  ASSERT_EQ(keyed.request_count(), cases.size());
  // The count above equals the number of cases, so each failing turn sent exactly one request and
  // none was tried again. The providers use different headers, and one of the four must hold the
  // key.
  for (const auto& request : keyed.requests()) {
    const bool carries = request.header("x-api-key") == key || request.header("api-key") == key ||
                         request.header("x-goog-api-key") == key || request.header("authorization") == "Bearer " + key;
    EXPECT_TRUE(carries) << request.target;
  }
}

TEST_F(ModelServiceTest, AnthropicStreamedTurnForwardsTextAndAssemblesTheReply) {
  server.enqueue(ScriptedResponse::replay_stream(recording("anthropic-messages/anthropic-text.chunks.txt")));
  TurnStreamSink sink = recording_sink(log);

  auto turn = stream_model_turn(*service, anthropic(), hello_request(), cancel, sink);
  ASSERT_TRUE(turn) << turn.error();
  const std::string expected =
      "Hello! I'm doing well, thank you for asking. How are you doing today? Is there anything I can help you with?";
  // The reply is put together from the stream's events, and the same text must come out of the
  // joined deltas further down.
  EXPECT_EQ(turn->text, expected);
  EXPECT_EQ(turn->response_id, "msg_01QC4g3HwBThD4BaNtBckFDJ");
  ASSERT_TRUE(turn->usage);
  EXPECT_EQ(turn->usage->output_tokens, 30u);

  const auto deltas = log->taken();
  ASSERT_EQ(deltas.size(), 7u);  // six text pieces, then the end of the message
  expect_numbered_from_one(deltas);
  EXPECT_EQ(text_of(deltas), expected);
  EXPECT_TRUE(std::holds_alternative<ModelStreamDelta::Done>(deltas.back().second.value));
  EXPECT_TRUE(sink.streamed);

  const auto sent = server.requests()[0];
  EXPECT_EQ(sent.header("x-api-key"), server.api_key());
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
  const nlohmann::json body = body_of(sent);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["max_tokens"], 8000);
  // The body is parsed, written again in compact form and compared with the bytes received. A
  // stream flag put in the wrong place or with extra spacing would parse the same but fail here.
  EXPECT_EQ(sent.body, morvane::json::write_json_compact(body));
}

// The prepared text goes out as it is: a text written otherwise than the
// compact form (here indented) arrives byte for byte, so nothing re-wrote it.
TEST_F(ModelServiceTest, APreparedPlainTurnSendsItsWrittenTextAsItIs) {
  // One case for each of the three body formats, with a recorded reply that its decoder can read.
  // Azure is left out because it uses the OpenAI format.
  const struct {
    settings::SettingsSnapshot settings;
    const char* reply;
  } cases[] = {
      {openai("gpt-5-mini", R"({"countInputTokens":false})"), "openai-responses/azure-text.1.json"},
      {anthropic(R"({"countInputTokens":false})"), "anthropic-messages/anthropic-text.json"},
      {gemini(), "gemini/google-tool-call.json"},
  };
  for (const auto& c : cases) {
    server.enqueue(ScriptedResponse::replay_body(recording(c.reply)));
    auto prepared = prepare_provider_request(c.settings, weather_request(), std::nullopt);
    ASSERT_TRUE(prepared) << prepared.error();
    // Before the text is swapped, it must match the JSON body it stands for. This also fixes the
    // normal form as compact, which makes the indented text below a real difference.
    EXPECT_EQ(prepared->body_text, morvane::json::write_json_compact(prepared->body));
    // Replaced before the counted turn is built from the prepared request, so that the turn sees
    // the indented text. If the sender wrote the body again from its JSON, the compact form would
    // arrive and the last check would fail.
    prepared->body_text = morvane::json::write_json_indented(prepared->body);
    CountedTurn turn{*prepared, {}};
    // The count is filled in by hand from the local estimate, because this test enters after the
    // step that would normally count the input.
    turn.count.estimated = prepared->estimate.tokens;
    auto reply = complete_counted_turn(*service, turn, cancel);
    ASSERT_TRUE(reply) << c.reply << ": " << reply.error();
    EXPECT_EQ(server.requests().back().body, prepared->body_text) << c.reply;
  }
}

TEST_F(ModelServiceTest, GeminiPlainTurnSendsGeminiSchemasAndDecodesTheFunctionCall) {
  server.enqueue(ScriptedResponse::replay_body(recording("gemini/google-tool-call.json")));

  auto turn = complete_model_turn(*service, gemini(), weather_request(), cancel, std::nullopt);
  ASSERT_TRUE(turn) << turn.error();
  ASSERT_EQ(turn->tool_calls.size(), 1u);
  EXPECT_EQ(turn->tool_calls[0].name, "weather");
  EXPECT_EQ(turn->tool_calls[0].arguments, (nlohmann::json{{"location", "San Francisco"}}));
  EXPECT_TRUE(turn->tool_calls[0].thought_signature);
  EXPECT_EQ(turn->usage->input_tokens, 29u);
  EXPECT_EQ(turn->response_id, "m36LaZGyCLz1xs0PtNSB-QU");

  const auto sent = server.requests()[0];
  EXPECT_EQ(sent.target, "/v1beta/models/gemini-3.5-flash:generateContent");
  EXPECT_EQ(sent.header("x-goog-api-key"), server.api_key());
  // The key travels in a header only and must not show up in the request target, where it could
  // end up in logs of URLs.
  EXPECT_EQ(sent.target.find(server.api_key()), std::string::npos);
  const nlohmann::json body = body_of(sent);
  // The tool's schema is rewritten for Gemini: {"type":"object","additionalProperties":false} goes
  // in, and {"type":"OBJECT"} comes out, with the type in capitals and the other entry dropped.
  EXPECT_EQ(body["tools"][0]["functionDeclarations"][0]["parameters"], (nlohmann::json{{"type", "OBJECT"}}));
  EXPECT_EQ(body["generationConfig"]["maxOutputTokens"], 8000);
}

TEST_F(ModelServiceTest, GeminiStreamedTurnForwardsTextAndDecodesTheAssembledResponse) {
  server.enqueue(ScriptedResponse::replay_stream(recording("gemini/google-text.chunks.txt")));
  TurnStreamSink sink = recording_sink(log);

  auto turn = stream_model_turn(*service, gemini(), hello_request(), cancel, sink);
  ASSERT_TRUE(turn) << turn.error();
  const std::string expected = "There are **3** \"r\"s in strawberry.\n\nst**r**awbe**rr**y";
  EXPECT_EQ(turn->text, expected);
  ASSERT_TRUE(turn->usage);
  EXPECT_EQ(turn->usage->input_tokens, 9u);
  EXPECT_EQ(turn->response_id, "bH6LaZW8Fp_3nsEPqtaSwQ4");

  const auto deltas = log->taken();
  // A lower bound rather than an exact count: the joined text, the numbering and the final Done
  // are what matter, not how the text was cut up.
  ASSERT_GE(deltas.size(), 3u);
  expect_numbered_from_one(deltas);
  EXPECT_EQ(text_of(deltas), expected);
  EXPECT_TRUE(std::holds_alternative<ModelStreamDelta::Done>(deltas.back().second.value));
  EXPECT_TRUE(sink.streamed);

  const auto sent = server.requests()[0];
  // Streaming is chosen through the target, by another action name and alt=sse, where the OpenAI
  // and Anthropic bodies carry a stream flag.
  EXPECT_EQ(sent.target, "/v1beta/models/gemini-3.5-flash:streamGenerateContent?alt=sse");
  EXPECT_EQ(sent.header("x-goog-api-key"), server.api_key());
}

TEST_F(ModelServiceTest, RequestOverTheBudgetNeverReachesTheNetwork) {
  ModelTurnRequest request = hello_request();
  // Makes the message 12005 characters long, enough to go past the small budget set below.
  std::get<TextContent>(request.messages[0]).content.append(12000, 'a');
  const auto settings =
      openai("gpt-5-mini",
             R"({"contextBudget":{"contextTokens":4096,"outputTokens":1000,"safetyPercent":0,"memoryTokens":100}})");

  auto turn = complete_model_turn(*service, settings, request, cancel, std::nullopt);
  ASSERT_FALSE(turn);
  EXPECT_TRUE(turn.error().starts_with("context.recoverable: assembled provider request needs "));
  // The limit is the context less the output share: 4096 - 1000 = 3096, with a safety share of 0
  // percent. The memory budget of 100 is not taken off it. The needed amount is left out of the
  // check, so the estimator can change without breaking this test.
  EXPECT_TRUE(turn.error().ends_with(" input tokens, exceeding 3096")) << turn.error();

  TurnStreamSink sink = recording_sink(log);
  auto streamed = stream_model_turn(*service, settings, request, cancel, sink);
  ASSERT_FALSE(streamed);
  // Both ways of running a turn apply the same check and give the same text. The sink stays
  // untouched, so streamed is still false.
  EXPECT_EQ(streamed.error(), turn.error());
  EXPECT_FALSE(sink.streamed);
  EXPECT_EQ(server.request_count(), 0u);
}

// The default settings hold no endpoint, so preparing the request fails first and its error is
// handed back unchanged, without a provider name in front.
TEST_F(ModelServiceTest, PreparationFailureEndsTheTurnWithItsText) {
  auto turn = complete_model_turn(*service, settings::default_settings_snapshot(), hello_request(), cancel,
                                  std::nullopt);
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error(), "context.recoverable: no model endpoint configured");
}

TEST_F(ModelServiceTest, AnthropicBodyForAnotherProviderIsRefusedBeforeSending) {
  for (auto [provider, label] : {std::pair{EndpointProvider::OpenAi, "OpenAI"},
                                 std::pair{EndpointProvider::AzureOpenAi, "Azure OpenAI"},
                                 std::pair{EndpointProvider::Gemini, "Google Gemini"}}) {
    // Built by hand so that it can contradict itself: the protocol and body are Anthropic's while
    // the provider is another one. The sender must notice the mismatch by itself, in the plain and
    // the streamed path alike.
    PreparedProviderRequest prepared;
    prepared.endpoint.base_url = server.base_url();
    prepared.endpoint.model = "claude-sonnet-4-5";
    prepared.endpoint.api_key = server.api_key();
    prepared.endpoint.api_version = "2023-06-01";
    prepared.endpoint.config = nlohmann::json::object();
    prepared.endpoint.protocol = EndpointProtocol::AnthropicMessages;
    prepared.endpoint.provider = provider;
    prepared.body = {{"model", "claude-sonnet-4-5"}, {"max_tokens", 10}, {"messages", nlohmann::json::array()}};
    const std::string expected = std::string(label) + " requests must use their matching client.";

    auto plain = send_prepared_turn(*service, prepared, cancel);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), expected);
    TurnStreamSink sink = recording_sink(log);
    auto streamed = stream_prepared_turn(*service, prepared, cancel, sink);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error(), expected);
  }
  // Checked after the loop, so it covers all six attempts: three providers, each tried plain and
  // streamed.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(log->taken().empty());
}

TEST_F(ModelServiceTest, CancellingDuringASlowResponseStopsTheTurn) {
  struct Case {
    std::string name;
    bool streaming;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"openai plain", false, "operation.cancelled: OpenAI request cancelled"},
      {"anthropic streamed", true, "operation.cancelled: Anthropic request cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own token, because the one from the case before has already been
    // cancelled.
    async::CancellationToken stop;
    // The server keeps counting across cases, so the wait and the final check are both relative to
    // this value.
    const std::size_t before = server.request_count();
    // The answer is held back, so the turn cannot finish by itself and has to be ended by the
    // token.
    server.enqueue(ScriptedResponse::json(200, "{}").held());
    std::thread canceller([&] {
      // Cancelling waits until the request has arrived, so the turn is stopped while waiting for
      // its answer and not before sending. The short sleep lets it settle into that wait. If no
      // request comes within five seconds the token is cancelled anyway, so the thread still ends.
      if (server.wait_for_requests(before + 1, 5s)) std::this_thread::sleep_for(50ms);
      stop.cancel();
    });
    std::expected<ModelTurnResponse, std::string> turn;
    if (c.streaming) {
      TurnStreamSink sink = recording_sink(log);
      turn = stream_model_turn(*service, anthropic(), hello_request(), stop, sink);
      EXPECT_FALSE(sink.streamed);
    } else {
      turn = complete_model_turn(*service, openai(), hello_request(), stop, std::nullopt);
    }
    // Joined before the assertions, since a failed ASSERT returns at once and destroying a thread
    // that is still joinable ends the whole program.
    canceller.join();
    ASSERT_FALSE(turn);
    EXPECT_NE(turn.error().find(c.expected), std::string::npos) << turn.error();
    EXPECT_EQ(server.request_count(), before + 1);
  }
}

TEST_F(ModelServiceTest, ReportedInputTokensTeachTheCacheSharedByClones) {
  // The provider reports far more input than estimated; the next count of the
  // same endpoint and body, through another clone, is scaled up by it.
  std::ifstream file(recording("anthropic-messages/anthropic-text.json"));
  nlohmann::json reply = nlohmann::json::parse(file);
  // Far above what the short greeting can be estimated at, so the learned factor is clearly
  // greater than 1.
  reply["usage"]["input_tokens"] = 5000;
  server.enqueue(ScriptedResponse::json(200, reply.dump()));
  // The turn runs on a copy, the cache is read through the fixture's service, and the later count
  // uses a third copy. Agreement among them shows that they share one cache.
  const ModelService clone = *service;
  ASSERT_TRUE(complete_model_turn(clone, anthropic(), hello_request(), cancel, std::nullopt));

  auto entries = service->token_count_cache().entries();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_TRUE(entries->begin()->first.starts_with("Anthropic:AnthropicMessages:"));
  const TokenCacheEntry& entry = entries->begin()->second;
  ASSERT_TRUE(entry.last_count);
  // No count was requested from the provider, so the factor can only have come from the usage in
  // the reply.
  EXPECT_FALSE(entry.last_count->count.counted);
  EXPECT_GT(entry.correction_factor, 1.0);

  ModelRunContext run;
  run.settings = anthropic();
  run.model_service = *service;
  // This estimate is given no service, so it cannot know the cache and stays uncorrected. It is
  // the base for the comparison below.
  const std::uint64_t raw = *estimate_turn_input_tokens(*run.settings, hello_request());
  auto count = count_turn_input_tokens(run, hello_request(), false);
  ASSERT_TRUE(count) << count.error();
  // Allows one token below the reported 5000, because an estimate multiplied by a fractional
  // factor may be rounded down.
  EXPECT_GE(count->estimated, 4999u);
  EXPECT_GT(count->estimated, raw);
  // Still only the turn's own request: the second count was worked out locally.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(ModelServiceTest, ClonesRunTurnsAtTheSameTime) {
  constexpr int turns = 4;
  for (int i = 0; i < turns; ++i)
    server.enqueue(ScriptedResponse::replay_body(recording("anthropic-messages/anthropic-text.json")).delayed(50ms));
  const auto settings = anthropic();
  // Sized in advance so that each thread writes to its own slot; nothing is resized while they
  // run, so no lock is needed.
  std::vector<std::expected<ModelTurnResponse, std::string>> results(turns);
  std::vector<std::thread> threads;
  // Each thread copies its index, since the loop variable goes on changing, and takes its own
  // clone of the service, copied before the thread starts. Settings and token are shared by
  // reference, which holds because the threads are joined before either goes away.
  for (int i = 0; i < turns; ++i)
    threads.emplace_back([&, i, clone = *service] {
      results[i] = complete_model_turn(clone, settings, hello_request(), cancel, std::nullopt);
    });
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->response_id, "msg_01VdEjxAP5ahtHKrrRdNBteQ");
  }
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(turns));
  // Four turns with the same endpoint and body share one cache entry, even when they write to it
  // at about the same time.
  EXPECT_EQ(service->token_count_cache().entries()->size(), 1u);
}

// Goes through three stages of one run context: without settings the count fails, with settings
// alone it falls back to a local estimate, and with a service it asks the provider.
TEST_F(ModelServiceTest, TurnTokenCountWithAndWithoutAService) {
  ModelRunContext run;
  auto missing = count_turn_input_tokens(run, hello_request(), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Missing model settings");

  run.settings = anthropic(R"({"countInputTokens":true})");
  auto estimate = count_turn_input_tokens(run, hello_request(), true);
  ASSERT_TRUE(estimate) << estimate.error();
  EXPECT_FALSE(estimate->counted);
  // The config asks for a real count, but having no service to ask is not recorded as an error;
  // the estimate simply stands alone.
  EXPECT_FALSE(estimate->count_error);
  EXPECT_EQ(estimate->estimated, *estimate_turn_input_tokens(*run.settings, hello_request()));
  EXPECT_GT(estimate->estimated, 0u);
  EXPECT_EQ(server.request_count(), 0u);

  run.model_service = *service;
  server.enqueue(ScriptedResponse::json(200, R"({"input_tokens":42})"));
  auto counted = count_turn_input_tokens(run, hello_request(), true);
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(counted->counted, 42u);
  // The provider's 42 is kept beside the estimate and does not overwrite it, so callers can still
  // see both.
  EXPECT_EQ(counted->estimated, estimate->estimated);
  ASSERT_EQ(server.request_count(), 1u);
  const auto sent = server.requests()[0];
  EXPECT_EQ(sent.path, "/v1/messages/count_tokens");
  EXPECT_EQ(sent.header("x-api-key"), server.api_key());
}

TEST_F(ModelServiceTest, TurnTokenCountPassesTheRunsCancellation) {
  ModelRunContext run;
  run.settings = anthropic(R"({"countInputTokens":true})");
  run.model_service = *service;
  // Cancelled before the count begins, so the result must be the cancellation error and not a
  // fallback to the estimate, and nothing may be sent.
  run.cancel.cancel();
  auto count = count_turn_input_tokens(run, hello_request(), true);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error(), "operation.cancelled: input counting cancelled");
  EXPECT_EQ(server.request_count(), 0u);
}

// The expected value is the whole outcome, so one table can hold true, false and exact error
// texts.
struct ToolSearchCase {
  std::string name;
  std::vector<EndpointSetup> endpoints;
  std::optional<std::string> selected;
  std::expected<bool, std::string> expected;
};

// An explicit nativeToolSearch entry decides first; without one, the provider, the model and the
// host do. The two must stay distinct, since an explicit true turns the feature on for Azure,
// where the default rule says no.
TEST(NativeToolSearchTest, DecidesFromTheConfigOrTheDefaultRule) {
  using R = std::expected<bool, std::string>;
  const auto fail = [](std::string text) { return R(std::unexpected(std::move(text))); };
  const std::string not_boolean = "input.invalid: nativeToolSearch must be a boolean";
  const std::string unsupported = "input.invalid: this protocol does not support native tool search";
  // Some pairs show where the rules divide. On Gemini an explicit true is an error, but false is
  // accepted. A null entry is refused as not boolean, while a config that is an array counts as
  // having no entry, so gpt-5.4 still gets true. Capitals in the host are ignored, but capitals in
  // an Anthropic model id are not. When endpoint-2 is selected but disabled, endpoint-1 decides,
  // and its gpt-5 gives false.
  const std::vector<ToolSearchCase> cases = {
      {"no endpoint", {}, std::nullopt, fail("Model endpoint unavailable")},
      {"true on anthropic", {{"anthropic", "anthropic_messages", "claude-3", std::nullopt, R"({"nativeToolSearch":true})"}},
       std::nullopt, true},
      {"true on azure",
       {{"azure_openai", "openai_responses", "gpt-5", "https://example.test", R"({"nativeToolSearch":true})"}},
       std::nullopt, true},
      {"false on anthropic default model",
       {{"anthropic", "anthropic_messages", "claude-sonnet-4-5", std::nullopt, R"({"nativeToolSearch":false})"}},
       std::nullopt, false},
      {"true on gemini",
       {{"gemini", "gemini_generate_content", "gemini-3.5-flash", std::nullopt, R"({"nativeToolSearch":true})"}},
       std::nullopt, fail(unsupported)},
      {"false on gemini",
       {{"gemini", "gemini_generate_content", "gemini-3.5-flash", std::nullopt, R"({"nativeToolSearch":false})"}},
       std::nullopt, false},
      {"not a boolean", {{"openai", "openai_responses", "gpt-5.4", std::nullopt, R"({"nativeToolSearch":"yes"})"}},
       std::nullopt, fail(not_boolean)},
      {"null is not a boolean", {{"openai", "openai_responses", "gpt-5.4", std::nullopt, R"({"nativeToolSearch":null})"}},
       std::nullopt, fail(not_boolean)},
      {"gpt-5.4 without base url", {{"openai", "openai_responses", "gpt-5.4", std::nullopt}}, std::nullopt, true},
      {"gpt-5.4 with empty base url", {{"openai", "openai_responses", "gpt-5.4", ""}}, std::nullopt, true},
      {"gpt-5.4 on the public host", {{"openai", "openai_responses", "gpt-5.4", "https://api.openai.com/v1"}},
       std::nullopt, true},
      {"public host in capitals", {{"openai", "openai_responses", "gpt-5.4", "HTTPS://API.OPENAI.COM/v1"}},
       std::nullopt, true},
      {"gpt-5.4 on another host", {{"openai", "openai_responses", "gpt-5.4", "https://proxy.example.test/v1"}},
       std::nullopt, false},
      {"gpt-5 without base url", {{"openai", "openai_responses", "gpt-5", std::nullopt}}, std::nullopt, false},
      {"config not an object", {{"openai", "openai_responses", "gpt-5.4", std::nullopt, "[true]"}}, std::nullopt,
       true},
      {"anthropic listed model", {{"anthropic", "anthropic_messages", "claude-haiku-4-5-20251001", std::nullopt}},
       std::nullopt, true},
      {"anthropic on its public host",
       {{"anthropic", "anthropic_messages", "claude-opus-4-6", "https://api.anthropic.com"}}, std::nullopt, true},
      {"anthropic on loopback", {{"anthropic", "anthropic_messages", "claude-opus-4-6", "https://127.0.0.1:9"}},
       std::nullopt, false},
      {"anthropic model ids compare exactly", {{"anthropic", "anthropic_messages", "Claude-Opus-4-6", std::nullopt}},
       std::nullopt, false},
      {"azure never by default", {{"azure_openai", "openai_responses", "gpt-5.4", "https://api.openai.com"}},
       std::nullopt, false},
      {"gemini never by default", {{"gemini", "gemini_generate_content", "gemini-3.5-flash", std::nullopt}},
       std::nullopt, false},
      {"selected endpoint decides",
       {{"openai", "openai_responses", "gpt-5", std::nullopt}, {"openai", "openai_responses", "gpt-5.4", std::nullopt}},
       "endpoint-2", true},
      {"disabled selection falls back to the first enabled",
       {{"openai", "openai_responses", "gpt-5", std::nullopt},
        {"openai", "openai_responses", "gpt-5.4", std::nullopt, "{}", false}},
       "endpoint-2", false},
      {"no enabled endpoint", {{"openai", "openai_responses", "gpt-5.4", std::nullopt, "{}", false}}, std::nullopt,
       fail("Model endpoint unavailable")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing two expected values checks the state as well as the content, so an error never
    // passes for false.
    EXPECT_EQ(check_native_tool_search(snapshot_with(c.endpoints, "key", c.selected)), c.expected);
  }
}

// A lone brace is not JSON at all and fails, unlike the array in the table above, which parses and
// is merely not an object. Only the presence of an error text is checked, as its wording comes
// from the parsers.
TEST(NativeToolSearchTest, UnreadableConfigOrBaseUrlFails) {
  auto bad_json =
      check_native_tool_search(snapshot_with({{"openai", "openai_responses", "gpt-5.4", std::nullopt, "{"}}));
  ASSERT_FALSE(bad_json);
  EXPECT_FALSE(bad_json.error().empty());

  // The model gpt-5.4 may be enabled by default, so its host has to be known, and an unreadable
  // URL becomes an error instead of a silent false.
  auto bad_url = check_native_tool_search(snapshot_with({{"openai", "openai_responses", "gpt-5.4", "not a url"}}));
  ASSERT_FALSE(bad_url);
  EXPECT_FALSE(bad_url.error().empty());

  // An endpoint the default rule never enables does not need a readable URL.
  EXPECT_EQ(check_native_tool_search(snapshot_with({{"openai", "openai_responses", "gpt-5", "not a url"}})), false);
}

}  // namespace
}  // namespace morvane::model
