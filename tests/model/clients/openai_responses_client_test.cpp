/*
 * Runs the Responses API client against a local TLS server, for OpenAI and Azure endpoints and for
 * plain and streamed requests. A case builds an endpoint, enqueues one answer for each expected
 * attempt and calls request() or stream(). The reply is then checked together with the deltas the
 * sink received, the requests the server saw and the lines on stderr. The sink keeps its numbering
 * between streams of one test, so cases that expect numbers from 1 call forget_deltas() in
 * between. Recorded replies also pass through the decoder, to show that the client hands them on
 * in a form it can read.
 */
#include "model/detail/clients/openai_responses_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "model/codecs/openai_responses_codec.hpp"
#include "net/net_test_support.hpp"
#include "utils/json/text_writer.hpp"
#include "text_patterns/text_patterns.hpp"

namespace morvane::model::openai_responses_client_test {
namespace {

using nlohmann::json;
using testing::FakeProviderServer;
using testing::ScriptedResponse;
using testing::SseOut;
using namespace std::chrono_literals;

using Text = ModelStreamDelta::TextDelta;
using Call = ModelStreamDelta::ToolCall;
using Done = ModelStreamDelta::Done;

std::filesystem::path recording(const std::string& name) {
  return testing::recordings_folder() / "openai-responses" / name;
}

// Each line that is not blank is one event payload. EXPECT is used because ASSERT cannot return
// from a function with a result; an empty recording is thus reported while the caller goes on.
std::vector<std::string> recording_lines(const std::string& name) {
  std::ifstream in(recording(name));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  EXPECT_FALSE(lines.empty()) << name;
  return lines;
}

// Parsing throws if the file is missing or is not JSON, which fails the calling test.
json recording_json(const std::string& name) {
  std::ifstream in(recording(name));
  return json::parse(in);
}

// Makes one event of each line without parsing it, so a line that is not valid JSON reaches the
// client as it is.
ScriptedResponse stream_of(const std::vector<std::string>& lines) {
  std::vector<SseOut> events;
  for (const auto& line : lines) events.push_back({line});
  return ScriptedResponse::sse(events);
}

// Durations differ from run to run; everything else in a line is fixed.
std::string without_durations(const std::string& text) {
  return testing::replace_matches(text, "duration_ms=[0-9]+", "duration_ms=N");
}

class OpenAiResponsesClientTest : public ::testing::Test {
 protected:
  // The test CA is trusted before the client is built, since the server speaks TLS. If the client
  // cannot be built, GoogleTest skips the test body.
  void SetUp() override {
    net::test::trust_test_ca();
    auto built = build_model_http_client();
    ASSERT_TRUE(built);
    client = *built;
    // Retries of the transport wait no time here.
    client.sleep = [](std::chrono::steady_clock::duration, async::CancellationToken cancel) {
      // The wait is zero, but the token still goes along, so cancelling between attempts keeps
      // working.
      return net::sleep_unless_cancelled(0ms, std::move(cancel));
    };
    sink.target.run_id = "run-1";
    // Records number and delta side by side and always accepts. Tests that need another reaction
    // replace emit on the sink.
    sink.target.emit = [this](std::uint64_t sequence, const ModelStreamDelta& delta) -> std::expected<void, std::string> {
      sequences.push_back(sequence);
      deltas.push_back(delta);
      return {};
    };
  }

  // Gives a valid Responses endpoint for the provider asked for. The Azure base is the server root
  // and the others end in /v1, as the client adds /openai/v1/responses to the first and /responses
  // to OpenAI's. Other providers get the same protocol, so that their refusal depends on the
  // provider alone.
  ProviderEndpoint endpoint(EndpointProvider provider = EndpointProvider::OpenAi) const {
    ProviderEndpoint out;
    out.provider = provider;
    out.protocol = EndpointProtocol::OpenAiResponses;
    out.base_url = provider == EndpointProvider::AzureOpenAi ? server.base_url() : server.url("/v1");
    out.model = "gpt-5-mini";
    out.api_key = server.api_key();
    out.config = json::object();
    return out;
  }

  // The target is passed in each time, unlike the client and the sink, so one test can switch
  // between providers.
  std::expected<json, std::string> request(const ProviderEndpoint& target, const json& body,
                                           async::CancellationToken cancel = {}) {
    return openai_responses_request(client, target, body, cancel);
  }
  std::expected<json, std::string> stream(const ProviderEndpoint& target, const json& body,
                                          async::CancellationToken cancel = {}) {
    return openai_responses_stream(client, target, body, cancel, sink);
  }

  // Puts the sink back to its first state along with the lists. Clearing the lists alone would let
  // the next stream continue the old numbers.
  void forget_deltas() {
    deltas.clear();
    sequences.clear();
    sink.sequence = 0;
    sink.streamed = false;
  }

  // Declared before the client and so destroyed after it. endpoint() reads its URL and key.
  FakeProviderServer server{{.tls = true}};
  ModelHttpClient client;
  TurnStreamSink sink;
  // deltas[i] was emitted with the number in sequences[i], as long as the emit from SetUp is in
  // use.
  std::vector<ModelStreamDelta> deltas;
  std::vector<std::uint64_t> sequences;
  // Constant, so the bodies seen by the server can be compared with it after several requests.
  const json body = json{{"model", "gpt-5-mini"}, {"input", json::array({{{"role", "user"}, {"content", "Hi"}}})}};
};

TEST_F(OpenAiResponsesClientTest, RecordedPlainRepliesComeBackUnchangedAndDecode) {
  struct Case {
    const char* file;
    std::string text;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"azure-text.1.json", "Word", {}},
      {"azure-tool-call.1.json", "", {"call_YunNGbIwdVJ2i0y0Mybva4Pw"}},
  };
  for (const auto& c : cases) {
    server.enqueue(ScriptedResponse::replay_body(recording(c.file)));
    auto reply = request(endpoint(EndpointProvider::AzureOpenAi), body);
    ASSERT_TRUE(reply) << reply.error();
    // The client returns the recorded JSON untouched; decoding is a separate step that the caller
    // takes.
    EXPECT_EQ(*reply, recording_json(c.file));
    auto decoded = openai_response_output(*reply);
    ASSERT_TRUE(decoded) << decoded.error();
    // The tool call reply has no text, and value_or lets an absent text match the empty string in
    // the table.
    EXPECT_EQ(decoded->text.value_or(""), c.text) << c.file;
    ASSERT_EQ(decoded->tool_calls.size(), c.calls.size()) << c.file;
    for (std::size_t i = 0; i < c.calls.size(); ++i) EXPECT_EQ(decoded->tool_calls[i].call_id, c.calls[i]);
    ASSERT_TRUE(decoded->usage);
    EXPECT_EQ(decoded->usage->input_tokens, (*reply)["usage"]["input_tokens"].get<std::uint64_t>());
  }
  // Both recordings went to the Azure path, and the body arrived with the same content that was
  // passed in.
  for (const auto& sent : server.requests()) {
    EXPECT_EQ(sent.path, "/openai/v1/responses");
    EXPECT_EQ(json::parse(sent.body), body);
  }
}

TEST_F(OpenAiResponsesClientTest, RecordedStreamsForwardTheirDeltasAndReturnTheCompletedResponse) {
  server.enqueue(ScriptedResponse::replay_stream(recording("azure-text.1.chunks.txt")));
  auto reply = stream(endpoint(EndpointProvider::AzureOpenAi), body);
  ASSERT_TRUE(reply) << reply.error();
  const std::string message_id = "msg_02ce8deeb6197db200698c5198ca0c81979bedbe6c98a8ab93";
  // One text delta, which carries the id of its message item, and then the Done. The returned
  // value is the completed response and not something built from these deltas.
  EXPECT_EQ(deltas, (std::vector<ModelStreamDelta>{{Text{"Hello", message_id}}, {Done{}}}));
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ((*reply)["id"], "resp_02ce8deeb6197db200698c5196e9588197a572bbea62d38cd1");
  EXPECT_EQ(openai_response_output(*reply)->text, "Hello");

  // Without the reset, the two deltas of the next stream would be added to the two already there
  // and the size check would see 4.
  forget_deltas();
  server.enqueue(ScriptedResponse::replay_stream(recording("azure-tool-call.1.chunks.txt")));
  reply = stream(endpoint(EndpointProvider::AzureOpenAi), body);
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ(deltas.size(), 2u);
  const auto& call = std::get<Call>(deltas[0].value);
  // The item id and the call id are two different values here. The item id names the output entry,
  // while the call id is the one that the decoded call carries.
  EXPECT_EQ(call.item_id, "fc_04041325ab8ae30400698c51c5468c8197a395f18875a5339f");
  EXPECT_EQ(call.call.call_id, "call_H5DxLSFnsGhiROnUiDHmgyc8");
  EXPECT_EQ(call.call.arguments, json({{"location", "San Francisco"}}));
  // The call forwarded during the stream has to equal the one decoded from the final response,
  // arguments included.
  EXPECT_EQ(openai_response_output(*reply)->tool_calls, std::vector<ModelToolCall>{call.call});
  EXPECT_TRUE(sink.streamed);

  forget_deltas();
  // A client-side tool search is forwarded as an ordinary tool call, with its goal among the
  // parsed arguments.
  server.enqueue(ScriptedResponse::replay_stream(recording("openai-client-tool-search.1.chunks.txt")));
  reply = stream(endpoint(), body);
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ(deltas.size(), 2u);
  const auto& search = std::get<Call>(deltas[0].value);
  EXPECT_EQ(search.call.call_id, "call_RWTIIVfxsJW9fecsg6fy23Dy");
  EXPECT_EQ(search.call.arguments["goal"], "Find a tool that can provide current weather information for San Francisco.");
  EXPECT_TRUE(std::holds_alternative<Done>(deltas[1].value));

  for (const auto& sent : server.requests()) {
    // The body passed in has no stream key; the client adds it to each streamed request.
    auto sent_body = json::parse(sent.body);
    EXPECT_EQ(sent_body["stream"], true);
    EXPECT_EQ(sent.header("accept"), "text/event-stream");
  }
}

// The recording holds the four turns of one tool loop; each is its own request.
TEST_F(OpenAiResponsesClientTest, RecordedReasoningTurnsKeepTheirEncryptedContent) {
  // Starts with one open turn. A response.completed line belongs to the turn it ends and opens the
  // next one, so after the last line an empty turn is left over, which pop_back removes.
  std::vector<std::vector<std::string>> turns(1);
  for (auto& line : recording_lines("openai-reasoning-encrypted-content.1.chunks.txt")) {
    const bool last = json::parse(line)["type"] == "response.completed";
    turns.back().push_back(std::move(line));
    if (last) turns.emplace_back();
  }
  turns.pop_back();
  ASSERT_EQ(turns.size(), 4u);

  std::vector<json> replies;
  // forget_deltas() is not called in this loop, so the deltas of all four turns stay in one list
  // with one numbering.
  for (const auto& turn : turns) {
    server.enqueue(stream_of(turn));
    auto reply = stream(endpoint(), body);
    ASSERT_TRUE(reply) << reply.error();
    replies.push_back(*reply);
  }
  const auto first = openai_response_output(replies[0]);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<NativeContent>(first->message));
  const json& items = std::get<NativeContent>(first->message).items;
  const json& reasoning = replies[0]["output"][0];
  ASSERT_EQ(reasoning["type"], "reasoning");
  ASSERT_TRUE(reasoning["encrypted_content"].get<std::string>().starts_with("gAAAAAB"));
  // The reasoning item has to be kept exactly as it came. Its encrypted content cannot be made
  // again, and it is needed if the turn is sent back in a later request.
  EXPECT_NE(std::find(items.begin(), items.end(), reasoning), items.end()) << items.dump();
  EXPECT_EQ(first->tool_calls.size(), 1u);
  EXPECT_EQ(first->usage->input_tokens, 134u);
  EXPECT_EQ(openai_response_output(replies[3])->text, "The final result is **570**.");

  // Reasoning summaries are not forwarded: three calls, the final text in
  // eight pieces and one Done per turn, numbered on from 1.
  std::size_t calls = 0, texts = 0, dones = 0;
  for (const auto& delta : deltas) {
    // A true adds 1, so each delta raises one of the three counters.
    calls += std::holds_alternative<Call>(delta.value);
    texts += std::holds_alternative<Text>(delta.value);
    dones += std::holds_alternative<Done>(delta.value);
  }
  EXPECT_EQ(calls, 3u);
  EXPECT_EQ(texts, 8u);
  EXPECT_EQ(dones, 4u);
  ASSERT_EQ(sequences.size(), deltas.size());
  for (std::size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], i + 1);
  std::string last_turn;  // the text pieces before the final done, joined
  // Starts at the final Done, and i-- steps back before the type is checked. With 15 deltas, i
  // begins at 14 and runs from 13 down to 6, the eight texts, then stops at the Done of the third
  // turn. Inserting at the front restores the order.
  for (std::size_t i = deltas.size() - 1; i-- > 0 && std::holds_alternative<Text>(deltas[i].value);)
    last_turn.insert(0, std::get<Text>(deltas[i].value).delta);
  EXPECT_EQ(last_turn, "The final result is **570**.");
}

TEST_F(OpenAiResponsesClientTest, RecordedFailuresEndTheStreamAfterWhatWasForwarded) {
  // The recorded error arrives as an event inside the stream, so the provider's message stands
  // behind both the streaming prefix and the response prefix.
  server.enqueue(ScriptedResponse::replay_stream(recording("openai-error.1.chunks.txt")));
  auto reply = stream(endpoint(), body);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with(
      "OpenAI streaming request failed: OpenAI streaming response failed: You exceeded your current quota"))
      << reply.error();
  EXPECT_TRUE(deltas.empty());

  const auto lines = recording_lines("parallel-tool-call-wrapper.1.chunks.txt");
  // The first line of this recording is not JSON that can be read by itself, so the stream fails
  // before anything is forwarded.
  server.enqueue(stream_of(lines));
  reply = stream(endpoint(), body);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("OpenAI streaming request failed: Streaming event was invalid JSON: "))
      << reply.error();
  EXPECT_TRUE(deltas.empty());

  // Without that first line the tool call gets through before a later line fails to parse. The
  // delta already forwarded is not taken back, and sink.streamed tells the caller that output has
  // been seen.
  server.enqueue(stream_of({lines.begin() + 1, lines.end()}));
  reply = stream(endpoint(), body);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("OpenAI streaming request failed: Streaming event was invalid JSON: "))
      << reply.error();
  ASSERT_EQ(deltas.size(), 1u);
  const auto& call = std::get<Call>(deltas[0].value);
  EXPECT_EQ(call.call.call_id, "call_parallel");
  EXPECT_EQ(call.call.arguments["tool_uses"][1]["parameters"]["city"], "Rome");
  EXPECT_TRUE(sink.streamed);
}

TEST_F(OpenAiResponsesClientTest, AStreamWithoutItsCompletionFailsAfterTheDeltas) {
  // Both events are valid, but no response.completed follows. The client does not make up a reply
  // from the deltas, so the call fails although the text was forwarded.
  server.enqueue(ScriptedResponse::sse({{R"({"type":"response.output_text.delta","item_id":"m","delta":"Hel"})"},
                                        {R"({"type":"response.output_text.delta","item_id":"m","delta":"lo"})"}}));
  ::testing::internal::CaptureStderr();
  auto reply = stream(endpoint(EndpointProvider::AzureOpenAi), body);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            "Azure OpenAI streaming request failed: Azure OpenAI streaming response ended before a completed response "
            "event.");
  EXPECT_EQ(deltas, (std::vector<ModelStreamDelta>{{Text{"Hel", "m"}}, {Text{"lo", "m"}}}));
  // A stream that ends early is reported to the caller only; no streaming error line is logged for
  // it.
  EXPECT_EQ(lines.find("streaming error"), std::string::npos) << lines;
}

TEST_F(OpenAiResponsesClientTest, SendsTheCodecBodyAsItIs) {
  // Follows the path of a real turn: the codec makes a body from the turn, openai_responses_body
  // joins it with the endpoint's model and config, and the client sends the result.
  ModelTurnRequest turn;
  turn.instructions = "Be brief.";
  turn.messages = {TextContent{ModelMessageRole::User, "Hello", {}}};
  auto codec_body = openai_responses_codec(turn);
  ASSERT_TRUE(codec_body) << codec_body.error();
  ProviderEndpoint target = endpoint();
  // Set on the endpoint and not on the turn, so finding it in the sent body shows that the config
  // was merged in.
  target.config = json{{"include", json::array({"reasoning.encrypted_content"})}};
  auto sent_body = openai_responses_body(target, *codec_body);
  ASSERT_TRUE(sent_body) << sent_body.error();

  server.enqueue(ScriptedResponse::json(200, R"({"id":"r","output":[]})"));
  ASSERT_TRUE(request(target, *sent_body));
  server.enqueue(ScriptedResponse::sse({{R"({"type":"response.completed","response":{"id":"r"}})"}}));
  ASSERT_TRUE(stream(target, *sent_body));

  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/v1/responses");
  // Compared as text with the project's own compact writer, so the order of keys and the number
  // format count too.
  EXPECT_EQ(sent[0].body, morvane::json::write_json_compact(*sent_body));
  // The turn sets neither truncation nor reasoning, so these values come from the steps that build
  // the body. They are looked for in both requests to show that streaming loses none of them.
  for (const auto& fragment : {R"("truncation":"disabled")", R"("include":["reasoning.encrypted_content"])",
                               R"("reasoning":{"effort":"medium"})", R"("model":"gpt-5-mini")"}) {
    EXPECT_NE(sent[0].body.find(fragment), std::string::npos) << fragment << " in " << sent[0].body;
    EXPECT_NE(sent[1].body.find(fragment), std::string::npos) << fragment << " in " << sent[1].body;
  }
  // The streamed body may differ from the plain one by the added stream key only.
  json streamed = *sent_body;
  streamed["stream"] = true;
  EXPECT_EQ(sent[1].body, morvane::json::write_json_compact(streamed));
}

TEST_F(OpenAiResponsesClientTest, SendsTheCredentialHeaderOfTheProvider) {
  server.enqueue(ScriptedResponse::json(200, "{}"));
  ASSERT_TRUE(request(endpoint(EndpointProvider::OpenAi), body));
  server.enqueue(ScriptedResponse::json(200, "{}"));
  ASSERT_TRUE(request(endpoint(EndpointProvider::AzureOpenAi), body));
  server.enqueue(ScriptedResponse::sse({{R"({"type":"response.completed","response":{}})"}}));
  ASSERT_TRUE(stream(endpoint(EndpointProvider::AzureOpenAi), body));
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 3u);
  // OpenAI takes the key as a bearer token and Azure takes it in api-key. Each request must carry
  // exactly one of the two headers, which is why the counts of the other are checked for zero.
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + server.api_key());
  EXPECT_EQ(sent[0].header_count("authorization"), 1u);
  EXPECT_EQ(sent[0].header_count("api-key"), 0u);
  // Requests 1 and 2 are the plain and the streamed Azure call, so both ways of sending use the
  // same header and path.
  for (std::size_t i : {1, 2}) {
    EXPECT_EQ(sent[i].header("api-key"), server.api_key());
    EXPECT_EQ(sent[i].header_count("api-key"), 1u);
    EXPECT_EQ(sent[i].header_count("authorization"), 0u);
    EXPECT_EQ(sent[i].path, "/openai/v1/responses");
  }

  // No answer is enqueued for this request: the server itself turns down a key that is not its
  // own. A 401 is given to the caller with the provider's message.
  ProviderEndpoint wrong_key = endpoint();
  wrong_key.api_key = "revoked";
  auto refused = request(wrong_key, body);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "OpenAI request failed with HTTP 401: Incorrect API key provided.");
}

TEST_F(OpenAiResponsesClientTest, WritesItsDiagnosticLinesExactly) {
  const json shaped = json::parse(R"({"model":"gpt-5-mini","instructions":"Be brief.","reasoning":{"effort":"low"},
      "input":[{"role":"user","content":[{"type":"input_text","text":"hé"}]}],"tools":[{"type":"function"}]})");
  // input_chars is 9 for "Be brief." + 2 for "hé" = 11. The same summary text stands in every line
  // that has a summary, so it is built once.
  const std::string summary =
      "input_messages=1 tools=1 instructions=true reasoning=true text_format=false input_chars=11 "
      "message_shapes=user:input_text media_count=0 media_base64_chars=0 media_est_bytes=0 media_by_message=0";
  const std::string url = server.url("/v1/responses");
  const std::string azure_url = server.url("/openai/v1/responses");
  // Long enough for both limits. The detail is cut to 1500 x's, while the body is cut to the first
  // 1500 characters of the whole JSON text, so it holds fewer x's.
  const std::string long_body = R"({"error":{"message":")" + std::string(2000, 'x') + R"("}})";
  struct Case {
    const char* name;
    EndpointProvider provider;
    bool streaming;
    ScriptedResponse answer;
    std::string lines;
  };
  // The shape line is written first in each case, before the outcome is known. Success adds a
  // timing line and a usage line; failure adds one error line instead. In a plain failure the
  // detail is the trimmed message, but the body keeps the blanks inside its JSON. A refused stream
  // puts its full error text in the detail, and a failure that arrives as an event has
  // status=unknown.
  const std::vector<Case> cases = {
      {"plain_ok", EndpointProvider::OpenAi, false,
       ScriptedResponse::json(200, R"({"id":"resp_1","usage":{"input_tokens":12,"input_tokens_details":{"cached_tokens":4},
           "output_tokens":7,"output_tokens_details":{"reasoning_tokens":3}}})"),
       fmt::format("[openai] OpenAI request shape temporary=true url={} model=gpt-5-mini summary={}\n"
                   "[openai] OpenAI response timing temporary=true status=200 duration_ms=N summary={}\n"
                   "[openai] response usage id=resp_1 input_tokens=12 cached_input_tokens=4 output_tokens=7 "
                   "reasoning_tokens=3\n",
                   url, summary, summary)},
      {"plain_error_status", EndpointProvider::AzureOpenAi, false,
       ScriptedResponse::json(400, R"(  {"error":{"message":"  Bad input "}})"),
       fmt::format("[openai] Azure OpenAI request shape temporary=true url={} model=gpt-5-mini summary={}\n"
                   "[openai] Azure OpenAI error status=400 url={} model=gpt-5-mini summary={} detail=Bad input "
                   "body={{\"error\":{{\"message\":\"  Bad input \"}}}}\n",
                   azure_url, summary, azure_url, summary)},
      {"plain_long_body", EndpointProvider::OpenAi, false, ScriptedResponse::json(400, long_body),
       fmt::format("[openai] OpenAI request shape temporary=true url={} model=gpt-5-mini summary={}\n"
                   "[openai] OpenAI error status=400 url={} model=gpt-5-mini summary={} detail={}… body={}…\n",
                   url, summary, url, summary, std::string(1500, 'x'), long_body.substr(0, 1500))},
      {"plain_not_json", EndpointProvider::OpenAi, false,
       ScriptedResponse::text(500, "<html>Bad gateway</html>\n", "text/html"),
       fmt::format("[openai] OpenAI request shape temporary=true url={} model=gpt-5-mini summary={}\n"
                   "[openai] OpenAI invalid JSON status=500 url={} model=gpt-5-mini summary={} "
                   "body=<html>Bad gateway</html>\n",
                   url, summary, url, summary)},
      {"stream_ok", EndpointProvider::OpenAi, true,
       ScriptedResponse::sse({{R"({"type":"response.completed","response":{"usage":{"prompt_tokens":5}}})"}}),
       fmt::format("[openai] OpenAI streaming request shape temporary=true url={} model=gpt-5-mini summary={}\n"
                   "[openai] OpenAI streaming response timing temporary=true status=200 duration_ms=N summary={}\n"
                   "[openai] response usage input_tokens=5 cached_input_tokens=0 output_tokens=0\n",
                   url, summary, summary)},
      {"stream_refused", EndpointProvider::AzureOpenAi, true,
       ScriptedResponse::json(403, R"({"error":{"message":"denied"}})"),
       fmt::format("[openai] Azure OpenAI streaming request shape temporary=true url={} model=gpt-5-mini summary={}\n"
                   "[openai] Azure OpenAI streaming error status=403 duration_ms=N url={} model=gpt-5-mini summary={} "
                   "detail=Azure OpenAI streaming request failed with HTTP 403: {{\"error\":{{\"message\":\"denied\"}}}}\n",
                   azure_url, summary, azure_url, summary)},
      {"stream_bad_event", EndpointProvider::OpenAi, true,
       ScriptedResponse::sse({{R"({"type":"error","error":{"message":"HTTP  overloaded"}})"}}),
       fmt::format("[openai] OpenAI streaming request shape temporary=true url={} model=gpt-5-mini summary={}\n"
                   "[openai] OpenAI streaming error status=unknown duration_ms=N url={} model=gpt-5-mini summary={} "
                   "detail=OpenAI streaming response failed: HTTP  overloaded\n",
                   url, summary, url, summary)},
  };
  for (const auto& c : cases) {
    server.enqueue(c.answer);
    ::testing::internal::CaptureStderr();
    auto reply = c.streaming ? stream(endpoint(c.provider), shaped) : request(endpoint(c.provider), shaped);
    // Only the durations are replaced before the comparison, so an extra, missing or reordered
    // line fails the case.
    const std::string lines = without_durations(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST_F(OpenAiResponsesClientTest, ErrorStatusesAndUnreadableReplies) {
  // answers holds one entry for each attempt the transport is expected to make. An empty error
  // marks the 502 case, which is checked separately together with its log line.
  struct Case {
    const char* name;
    std::vector<ScriptedResponse> answers;
    std::string error;
  };
  const std::string excerpt = R"({"error":{"message":"Slow down"}})";
  std::vector<Case> cases;
  cases.push_back({"429_after_three_attempts",
                   {ScriptedResponse::json(429, excerpt), ScriptedResponse::json(429, excerpt),
                    ScriptedResponse::json(429, excerpt)},
                   "OpenAI request failed with HTTP 429: Slow down"});
  // The three bodies are not all alike: only the last one has the word gateway, so the check below
  // shows that the final attempt is the one reported.
  cases.push_back({"502_html",
                   {ScriptedResponse::text(502, "<html/>"), ScriptedResponse::text(502, "<html/>"),
                    ScriptedResponse::text(502, "<html>gateway</html>", "text/html")},
                   ""});
  // A message that is a number is not used as text. This case and the array below both end in the
  // fixed fallback message.
  cases.push_back({"400_without_message", {ScriptedResponse::json(400, R"({"error":{"message":7}})")},
                   "OpenAI request failed with HTTP 400: Unknown model provider error"});
  cases.push_back({"500_array", {ScriptedResponse::json(500, "[1]")}, "OpenAI request failed with HTTP 500: Unknown model provider error"});
  for (auto& c : cases) {
    // The answers are moved out of the case, which is why the loop takes it by a reference that is
    // not const.
    for (auto& answer : c.answers) server.enqueue(std::move(answer));
    ::testing::internal::CaptureStderr();
    auto reply = request(endpoint(), body);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(reply) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(reply.error(), "OpenAI request failed with HTTP 502: <html>gateway</html>");
      EXPECT_NE(lines.find("[openai] OpenAI invalid JSON status=502 "), std::string::npos) << lines;
    } else {
      EXPECT_EQ(reply.error(), c.error) << c.name;
    }
  }
  // 3 + 3 + 1 + 1 = 8: the 429 and the 502 were tried three times, the 400 and the 500 only once.
  EXPECT_EQ(server.request_count(), 8u);

  server.enqueue(ScriptedResponse::json(429, excerpt));
  server.enqueue(ScriptedResponse::json(429, excerpt));
  server.enqueue(ScriptedResponse::json(429, excerpt));
  ::testing::internal::CaptureStderr();
  auto streamed = stream(endpoint(), body);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(streamed);
  // The streamed form reports the raw body, where the plain form above gave only the message "Slow
  // down".
  EXPECT_EQ(streamed.error(), "OpenAI streaming request failed with HTTP 429: " + excerpt);
  EXPECT_NE(lines.find("[openai] OpenAI streaming error status=429 "), std::string::npos) << lines;
}

TEST_F(OpenAiResponsesClientTest, RefusesOtherProtocolsProvidersAndBodies) {
  // Each of these two has a protocol that this client does not speak. The error still names the
  // provider of the endpoint and not its protocol.
  ProviderEndpoint anthropic_protocol = endpoint(EndpointProvider::Anthropic);
  anthropic_protocol.protocol = EndpointProtocol::AnthropicMessages;
  ProviderEndpoint gemini_protocol = endpoint(EndpointProvider::AzureOpenAi);
  gemini_protocol.protocol = EndpointProtocol::GeminiGenerateContent;
  // shape_line says whether the refusal comes after the request shape was logged. A wrong protocol
  // or a body that is no object is refused before that, a wrong provider only afterwards.
  struct Case {
    const char* name;
    ProviderEndpoint target;
    json body;
    bool streaming;
    std::string error;
    bool shape_line;
  };
  const std::vector<Case> cases = {
      {"anthropic_protocol", anthropic_protocol, body, false,
       "Anthropic uses unsupported protocol for the Responses API client.", false},
      {"gemini_protocol_stream", gemini_protocol, body, true,
       "Azure OpenAI uses unsupported protocol for the Responses API client.", false},
      {"anthropic_provider", endpoint(EndpointProvider::Anthropic), body, false,
       "Anthropic requests must use the Anthropic client.", true},
      {"gemini_provider_stream", endpoint(EndpointProvider::Gemini), body, true,
       "Gemini requests must use the Gemini client.", true},
      {"array_body_stream", endpoint(), json::array(), true, "Model request body must be an object", false},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto reply = c.streaming ? stream(c.target, c.body) : request(c.target, c.body);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error(), c.error) << c.name;
    EXPECT_EQ(lines.find("request shape temporary=true") != std::string::npos, c.shape_line) << c.name << lines;
    // A refusal adds no error line of its own, so there is at most the one shape line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), c.shape_line ? 1 : 0) << c.name << lines;
  }
  // All five cases end before a connection is used, whether or not a shape line was written.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(OpenAiResponsesClientTest, CancellingDuringASlowResponse) {
  // Kept back until release_held(), so the request is certain to be waiting when the cancel comes.
  server.enqueue(ScriptedResponse::json(200, "{}").held());
  async::CancellationToken cancel;
  std::thread canceller([&] {
    // Waits until the server has the request. Cancelling earlier would test a request that never
    // started.
    server.wait_for_in_flight(1, 5s);
    cancel.cancel();
  });
  ::testing::internal::CaptureStderr();
  auto reply = request(endpoint(), body, cancel);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  // Comes before the ASSERT below, which may return early: a std::thread destroyed while joinable
  // ends the program. By then the request has returned, so the thread has nothing left to wait for
  // but its own timeout.
  canceller.join();
  server.release_held();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "operation.cancelled: OpenAI request cancelled");
  // The one line is the request shape. A cancelled request writes neither an error line nor a
  // timing line.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;

  // The streamed form wraps the transport's text like every streaming failure.
  const SseOut first{R"({"type":"response.output_text.delta","delta":"a"})"};
  // The cut is the length of the first event as sent, so that event arrives whole and at once,
  // while the completed event is held back for 5 seconds.
  server.enqueue(ScriptedResponse::sse({first, {R"({"type":"response.completed","response":{}})"}})
                     .split_at({testing::sse_text({first}).size()})
                     .delayed(0ms, 5000ms));
  async::CancellationToken stream_cancel;
  sink.target.emit = [&](std::uint64_t, const ModelStreamDelta& delta) -> std::expected<void, std::string> {
    deltas.push_back(delta);
    // Cancels while the first delta is being handed over, so the stream has to stop before the
    // completed event arrives. Numbers are not recorded by this emit.
    stream_cancel.cancel();
    return {};
  };
  auto streamed = stream(endpoint(EndpointProvider::AzureOpenAi), body, stream_cancel);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error(), "Azure OpenAI streaming request failed: operation.cancelled: Azure OpenAI request cancelled");
  // Just the first text: a cancelled stream sends no Done.
  EXPECT_EQ(deltas.size(), 1u);
  // Checked after both cancelled requests, since a permit kept by either one would be missing for
  // later requests.
  EXPECT_TRUE(net::test::permits_all_free());
}

}  // namespace
}  // namespace morvane::model::openai_responses_client_test
