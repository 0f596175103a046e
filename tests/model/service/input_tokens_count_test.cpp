/*
 * Input tokens are counted here from a local estimate, through the provider's counting endpoint,
 * to the cache that joins them. A prepared request is estimated from its body and scaled by the
 * factor kept under its cache key. The provider is asked when its counting is enabled and the call
 * is forced, the estimate nears the usable context, or media has no local bound. A failed count
 * normally leaves the estimate and an error side by side. After a turn, token_count_report turns
 * the actual usage into the factor for later estimates. A fake TLS server plays the providers.
 */
#include "model/service/input_tokens.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/service_endpoints.hpp"
#include "model/codecs/openai_input_items.hpp"
#include "model/service/input_tokens_estimate.hpp"
#include "model/service/provider_request.hpp"
#include "model/detail/service/input_tokens_provider.hpp"
#include "model/service/input_tokens_test_support.hpp"
#include "net/net_test_support.hpp"
#include "utils/json/text_reader.hpp"

namespace morvane::model::input_tokens_count_test {

void PrintTo(const InputTokenCount& count, std::ostream* out) {
  *out << "{counted=" << (count.counted ? std::to_string(*count.counted) : "none")
       << " count_error=" << count.count_error.value_or("none") << " estimated=" << count.estimated << "}";
}

namespace {

using nlohmann::json;
using test::body_of_bytes;
using test::endpoint_record;
using test::prepared_with_body;
using test::snapshot_with;
using testing::FakeProviderServer;
using testing::ScriptedResponse;

// contextTokens 120000, outputTokens 8000, safety 10 %: usable 100000, so the
// provider is asked from a scaled estimate of 70000.
settings::SettingsSnapshot with_usable_100000(settings::ModelEndpointRecord record) {
  auto settings = snapshot_with(std::move(record));
  // The usable context is 120000 - 8000 - 12000, the last being 10 percent of 120000, which leaves
  // 100000.
  settings.tool_policy.model_budget = ModelBudget{120000, 8000, 10, 8000};
  return settings;
}

// GoogleTest builds a new fixture for each test, so request counts start at zero and cached counts
// do not carry over. The server is declared before the client and is therefore destroyed after it.
class InputTokenCountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake server runs with TLS, so its test authority is trusted before the client that
    // connects to it is built.
    net::test::trust_test_ca();
    auto built = build_model_http_client();
    ASSERT_TRUE(built) << built.error();
    client = *built;
  }

  // The flag is set explicitly because without it counting is on only for the provider's public
  // host, and the fake server has another address.
  settings::SettingsSnapshot openai(std::string config = R"({"countInputTokens":true})") {
    return with_usable_100000(endpoint_record("openai", "openai_responses", "gpt-test", config, server.base_url()));
  }

  // Calls made through this helper share the fixture's cache, so repeating a body may be answered
  // without a request. Tests that need a new request use another body or a cache of their own.
  std::expected<InputTokenCount, std::string> count(const settings::SettingsSnapshot& settings,
                                                    const PreparedProviderRequest& prepared, bool force = false) {
    return count_request_tokens(client, cache, prepared, cancel, force);
  }

  FakeProviderServer server{{.tls = true}};
  ModelHttpClient client;
  TokenCountCache cache;
  async::CancellationToken cancel;
};

TEST_F(InputTokenCountTest, ProviderIsAskedFrom70PercentOfTheUsableContext) {
  const auto settings = openai();
  // 209997 bytes are 69999 tokens, 210000 bytes are 70000.
  const auto below = prepared_with_body(settings, body_of_bytes(209997));
  const auto at = prepared_with_body(settings, body_of_bytes(210000));
  server.enqueue(ScriptedResponse::json(200, R"({"input_tokens":71234})"));

  const auto first = count(settings, below);
  ASSERT_TRUE(first) << first.error();
  // One token below the bound, the result has neither a count nor an error, and the queued reply
  // stays unused for the next call.
  EXPECT_EQ(*first, (InputTokenCount{std::nullopt, std::nullopt, 69999}));
  EXPECT_EQ(server.request_count(), 0u);

  const auto second = count(settings, at);
  ASSERT_TRUE(second) << second.error();
  // The provider's count does not replace the estimate; both are returned, here 71234 beside
  // 70000.
  EXPECT_EQ(*second, (InputTokenCount{71234, std::nullopt, 70000}));
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/responses/input_tokens");
}

// A history joined from kept texts is counted as the whole body would be.
TEST_F(InputTokenCountTest, AJoinedHistoryIsCountedAsTheWholeBody) {
  const auto settings = openai();
  ModelTurnRequest fixed;
  fixed.instructions = "Go on.";
  ModelTurnRequest whole = fixed;
  whole.messages.push_back(TextContent{ModelMessageRole::User, "read a.txt", {}});
  whole.messages.push_back(ToolResultContent{ModelToolResult{"c1", "file_read", false, json{{"text", "a"}}, {}}});
  std::vector<OpenAiInputPiece> pieces;
  std::vector<const OpenAiInputPiece*> joined_pieces;
  for (const auto& message : whole.messages) pieces.push_back(*openai_input_piece(message));
  // Pointers are taken after pieces is complete, because a push_back that reallocates would leave
  // earlier ones dangling.
  for (const auto& piece : pieces) joined_pieces.push_back(&piece);
  auto joinable = prepare_joinable_provider_request(settings, fixed);
  ASSERT_TRUE(joinable && *joinable);
  const auto joined = join_input_items(std::move(**joinable), joined_pieces);
  const auto expected = prepare_provider_request(settings, whole, std::nullopt);
  ASSERT_TRUE(expected) << expected.error();

  server.enqueue(ScriptedResponse::json(200, R"({"input_tokens":12})"));
  server.enqueue(ScriptedResponse::json(200, R"({"input_tokens":12})"));
  ASSERT_TRUE(count(settings, joined, true));
  // The joined and the whole request should have the same key and body, so with the shared cache
  // the second call would be answered from the first and send nothing to compare.
  TokenCountCache other;
  ASSERT_TRUE(count_request_tokens(client, other, *expected, cancel, true));
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[0].body, server.requests()[1].body);
  // Two bodies that both lack the history would also be equal, so the message text is looked for
  // as well.
  EXPECT_NE(server.requests()[0].body.find("read a.txt"), std::string::npos);
}

// The counting request is a reshaped copy of the prepared body. For OpenAI, include,
// max_output_tokens and store are left out; for Anthropic, max_tokens, temperature and stream.
// Gemini keeps its body whole but wraps it in generateContentRequest and adds the model with a
// models/ prefix. Path and credential header differ with the provider too.
TEST_F(InputTokenCountTest, CountsWithEachProvidersEndpoint) {
  struct Case {
    const char* provider;
    const char* protocol;
    const char* model;
    json body;
    std::string reply;
    std::string path;
    std::pair<std::string, std::string> credential;
    json sent;
  };
  const std::string bearer = "Bearer " + server.api_key();
  const std::vector<Case> cases = {
      {"openai", "openai_responses", "gpt-test",
       json::parse(R"({"model":"gpt-test","input":[{"role":"user","content":"hi"}],"instructions":"x",)"
                   R"("include":["reasoning.encrypted_content"],"max_output_tokens":8000,"store":false,)"
                   R"("truncation":"disabled","reasoning":{"effort":"low"}})"),
       R"({"input_tokens":12,"object":"response.input_tokens"})", "/responses/input_tokens",
       {"authorization", bearer},
       json::parse(R"({"model":"gpt-test","input":[{"role":"user","content":"hi"}],"instructions":"x",)"
                   R"("truncation":"disabled","reasoning":{"effort":"low"}})")},
      {"anthropic", "anthropic_messages", "claude-test",
       json::parse(R"({"model":"claude-test","messages":[{"role":"user","content":"hi"}],"system":"x",)"
                   R"("max_tokens":8000,"temperature":0.2,"stream":false,"thinking":{"type":"disabled"}})"),
       R"({"input_tokens":34})", "/v1/messages/count_tokens", {"x-api-key", server.api_key()},
       json::parse(R"({"model":"claude-test","messages":[{"role":"user","content":"hi"}],"system":"x",)"
                   R"("thinking":{"type":"disabled"}})")},
      {"gemini", "gemini_generate_content", "gemini-test",
       json::parse(R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":{"maxOutputTokens":8000}})"),
       R"({"totalTokens":56})", "/models/gemini-test:countTokens", {"x-goog-api-key", server.api_key()},
       json::parse(R"({"generateContentRequest":{"contents":[{"role":"user","parts":[{"text":"hi"}]}],)"
                   R"("generationConfig":{"maxOutputTokens":8000},"model":"models/gemini-test"}})")},
  };
  std::uint64_t want = 12;
  for (const auto& c : cases) {
    const auto settings = with_usable_100000(
        endpoint_record(c.provider, c.protocol, c.model, R"({"countInputTokens":true})", server.base_url()));
    // The three cases share one server whose request list keeps growing, so the number is compared
    // with the one before the call.
    const std::size_t before = server.request_count();
    server.enqueue(ScriptedResponse::json(200, c.reply));
    // These bodies are far too small to reach the bound, so the count is forced.
    const auto counted = count(settings, prepared_with_body(settings, c.body), true);
    ASSERT_TRUE(counted) << c.provider << ": " << counted.error();
    EXPECT_EQ(counted->counted, want) << c.provider;
    EXPECT_FALSE(counted->count_error) << c.provider;
    ASSERT_EQ(server.request_count(), before + 1) << c.provider;
    const auto request = server.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, c.path) << c.provider;
    EXPECT_EQ(request.header(c.credential.first), c.credential.second) << c.provider;
    EXPECT_EQ(json::parse(request.body), c.sent) << c.provider;
    if (std::string(c.provider) == "anthropic") {
      EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
    }
    // The scripted replies are 12, 34 and 56, in steps of 22.
    want += 22;
  }
}

// Forcing a count does not switch counting on: Azure without the stored flag gives a result with
// no count and sends no request. With the flag set, the key travels in api-key and no
// authorization header is sent.
TEST_F(InputTokenCountTest, AzureCountsOnlyWhenAskedAndWithItsKeyHeader) {
  auto record = endpoint_record("azure_openai", "openai_responses", "gpt-test", "{}", server.base_url());
  const auto plain = with_usable_100000(record);
  const auto prepared = prepared_with_body(plain, json{{"input", "hi"}});
  const auto by_default = provider_counting_enabled(plain, prepared.endpoint);
  ASSERT_TRUE(by_default) << by_default.error();
  EXPECT_FALSE(*by_default);
  const auto not_asked = count(plain, prepared, true);
  ASSERT_TRUE(not_asked) << not_asked.error();
  EXPECT_FALSE(not_asked->counted);
  EXPECT_EQ(server.request_count(), 0u);

  // with_usable_100000 takes the record by value, so plain keeps the old config when this one is
  // changed.
  record.config_json = R"({"countInputTokens":true})";
  const auto enabled = with_usable_100000(record);
  server.enqueue(ScriptedResponse::json(200, R"({"input_tokens":9})"));
  const auto counted = count(enabled, prepared_with_body(enabled, json{{"input", "hi"}}), true);
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(counted->counted, 9u);
  ASSERT_EQ(server.request_count(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.path, "/openai/v1/responses/input_tokens");
  EXPECT_EQ(request.header("api-key"), server.api_key());
  EXPECT_FALSE(request.header("authorization"));
}

// A provider count that cannot be used does not fail the call. Zero, negative, fractional, quoted
// or missing numbers and a reply that is not an object share one error, while a bad HTTP status
// and unreadable JSON have their own.
TEST_F(InputTokenCountTest, AFailedProviderCountKeepsTheEstimate) {
  struct Case {
    ScriptedResponse reply;
    std::string error;
  };
  std::vector<Case> cases;
  for (const char* body : {R"({"input_tokens":0})", R"({"input_tokens":-3})", R"({"input_tokens":2.5})",
                           R"({"input_tokens":"7"})", R"({"tokens":7})", "[7]"})
    cases.push_back({ScriptedResponse::json(200, body), std::string(no_valid_input_count_error)});
  cases.push_back({ScriptedResponse::json(400, R"({"error":{"message":"bad"}})"), "token counting returned HTTP 400"});
  cases.push_back({ScriptedResponse::text(200, "not json"), morvane::json::parse_json_text("not json").error()});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto settings = openai();
    // A distinct body each time, so that no cached result answers.
    const auto prepared = prepared_with_body(settings, json{{"input", std::string(i + 1, 'y')}});
    // Moving the reply leaves the error of the same case intact for the comparison below.
    server.enqueue(std::move(cases[i].reply));
    const auto result = count(settings, prepared, true);
    ASSERT_TRUE(result) << i << ": " << result.error();
    EXPECT_FALSE(result->counted) << i;
    EXPECT_EQ(result->count_error, cases[i].error) << i;
    // No factor has been learned in this test, so the result must equal the unscaled local
    // estimate.
    EXPECT_EQ(result->estimated, local_input_token_estimate(prepared.endpoint, prepared.body).tokens) << i;
  }
}

// Audio has no verified bound, so an estimate may not stand in for a count. The call itself fails,
// and the reason in brackets tells whether counting is disabled or was tried and failed.
TEST_F(InputTokenCountTest, UnverifiedMediaNeedsTheProvidersCount) {
  const json audio = {{"input", json::array({{{"type", "audio"}, {"mimeType", "audio/wav"}, {"data", "AAAA"}}})}};
  const std::string bound =
      "context.recoverable: model 'gpt-test' has no verified local bound for this media input; provider input "
      "counting is required ";

  const auto disabled = openai(R"({"countInputTokens":false})");
  const auto refused = count(disabled, prepared_with_body(disabled, audio));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), bound + "(enable countInputTokens for this endpoint)");

  const auto enabled = openai();
  server.enqueue(ScriptedResponse::json(500, R"({"error":"down"})"));
  const auto failed = count(enabled, prepared_with_body(enabled, audio));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), bound + "(token counting returned HTTP 500)");

  // Not forced: the unverified medium alone asks the provider.
  server.enqueue(ScriptedResponse::json(200, R"({"input_tokens":4321})"));
  // The extra member n makes this body differ from the failed one, so the error kept for that body
  // cannot answer here.
  const auto counted = count(enabled, prepared_with_body(enabled, json{{"input", audio["input"]}, {"n", 1}}));
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(counted->counted, 4321u);
}

// A count or a count error is kept with the body it belongs to and answers later calls for that
// body, forced or not. The request totals show this: one after three calls for the first body, two
// after the other body is counted twice.
TEST_F(InputTokenCountTest, CachedResultIsReusedForTheSameBody) {
  const auto settings = openai();
  const auto prepared = prepared_with_body(settings, json{{"input", "same"}});
  server.enqueue(ScriptedResponse::json(200, R"({"input_tokens":77})"));
  const auto first = count(settings, prepared, true);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->counted, 77u);

  // Not wanted now, and even forced: the cached count answers.
  for (bool force : {false, true}) {
    const auto again = count(settings, prepared, force);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *first);
  }
  EXPECT_EQ(server.request_count(), 1u);

  // The estimate is computed afresh with the factor learned since.
  ASSERT_TRUE(cache.access([&](TokenCacheEntries& entries) {
    // at() relies on the entry left by the first count; it would throw if nothing had been stored
    // under this key.
    entries.at(token_cache_key(prepared)).correction_factor = 2.0;
  }));
  const auto scaled = count(settings, prepared);
  ASSERT_TRUE(scaled) << scaled.error();
  EXPECT_EQ(scaled->counted, 77u);
  // A factor of 2.0 doubles the estimate, while the provider's 77 is returned unscaled.
  EXPECT_EQ(scaled->estimated, 2 * first->estimated);

  // A cached error is reused too.
  const auto other = prepared_with_body(settings, json{{"input", "other"}});
  server.enqueue(ScriptedResponse::json(200, R"({"input_tokens":0})"));
  ASSERT_TRUE(count(settings, other, true));
  const auto cached_error = count(settings, other, true);
  ASSERT_TRUE(cached_error);
  EXPECT_EQ(cached_error->count_error, no_valid_input_count_error);
  EXPECT_EQ(server.request_count(), 2u);
}

// An entry that holds an estimate without a provider count must not satisfy a call that wants one.
// The first call sends nothing, and the forced one asks the provider and replaces what was kept,
// leaving one entry.
TEST_F(InputTokenCountTest, CachedPureEstimateIsCountedWhenCountingBecomesWanted) {
  const auto settings = openai();
  const auto prepared = prepared_with_body(settings, json{{"input", "small"}});
  const auto estimate = count(settings, prepared);
  ASSERT_TRUE(estimate) << estimate.error();
  EXPECT_FALSE(estimate->counted);
  EXPECT_EQ(server.request_count(), 0u);
  server.enqueue(ScriptedResponse::json(200, R"({"input_tokens":5})"));
  const auto forced = count(settings, prepared, true);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(forced->counted, 5u);
  EXPECT_EQ(server.request_count(), 1u);
  const auto entries = cache.entries();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  const auto& entry = entries->begin()->second;
  ASSERT_TRUE(entry.last_count);
  EXPECT_EQ(entry.last_count->count, *forced);
  // The cache key leaves out the body, so this digest is what ties the kept count to the body it
  // was made for.
  EXPECT_EQ(entry.last_count->body_digest, token_body_digest(prepared));
  // Zero stands for no factor learned yet. Asking the provider does not set it; reports of actual
  // usage do.
  EXPECT_EQ(entry.correction_factor, 0.0);
}

// The factor is actual tokens over estimated ones and rises but does not fall: 1200 over 1000
// gives 1.2, 900 over 1000 leaves it at 1.2, and 1500 over 1000 lifts it to 1.5.
TEST_F(InputTokenCountTest, LearnedFactorScalesTheEstimate) {
  const auto settings = openai(R"({"countInputTokens":false})");
  const auto prepared = prepared_with_body(settings, body_of_bytes(3000));
  ASSERT_EQ(local_input_token_estimate(prepared.endpoint, prepared.body).tokens, 1000u);
  // The cache is read again on each call, so the factor seen is the one after the latest report.
  const auto factor = [&] { return cache.entries()->at(token_cache_key(prepared)).correction_factor; };

  ModelUsage usage;
  usage.input_tokens = 1200;
  token_count_report(cache, prepared, InputTokenCount{std::nullopt, std::nullopt, 1000}, usage);
  EXPECT_DOUBLE_EQ(factor(), 1.2);
  usage.input_tokens = 900;
  token_count_report(cache, prepared, InputTokenCount{std::nullopt, std::nullopt, 1000}, usage);
  EXPECT_DOUBLE_EQ(factor(), 1.2);
  // Anthropic's total includes cache reads and writes and is preferred.
  usage.total_input_tokens = 1500;
  token_count_report(cache, prepared, InputTokenCount{std::nullopt, std::nullopt, 1000}, usage);
  EXPECT_DOUBLE_EQ(factor(), 1.5);
  // A turn without usage teaches nothing, so the factor stays as it was.
  token_count_report(cache, prepared, InputTokenCount{}, std::nullopt);
  EXPECT_DOUBLE_EQ(factor(), 1.5);

  const auto scaled = count(settings, prepared);
  ASSERT_TRUE(scaled) << scaled.error();
  // The raw 1000 times the learned 1.5 gives 1500.
  EXPECT_EQ(scaled->estimated, 1500u);

  // Factor 1.5 on a raw estimate of 101 gives 152.
  const auto small = prepared_with_body(settings, body_of_bytes(303));
  ASSERT_TRUE(cache.access([&](TokenCacheEntries& entries) {
    entries[token_cache_key(small)].correction_factor = 1.5;
  }));
  // 101 times 1.5 is 151.5; the fraction is not cut off, which would make the estimate too low.
  EXPECT_EQ(count(settings, small)->estimated, 152u);

  // A factor below 1.0 never shrinks the estimate.
  const auto other = prepared_with_body(openai(R"({"countInputTokens":false,"temperature":1})"), body_of_bytes(303));
  // Starting from an empty usage clears total_input_tokens, which would otherwise be preferred
  // over the 10 set next.
  usage = ModelUsage{};
  usage.input_tokens = 10;
  token_count_report(cache, other, InputTokenCount{}, usage);
  // Ten actual tokens against a raw estimate of 101 is far below 1, so the stored factor is held
  // at 1.0.
  EXPECT_DOUBLE_EQ(cache.entries()->at(token_cache_key(other)).correction_factor, 1.0);
}

// The status is provider when a count is present, unavailable when there is a count error, and
// estimated when there is neither. Missing usage and usage without input tokens both print
// actual=None.
TEST_F(InputTokenCountTest, ReportWritesTheModelTokensLine) {
  const auto settings = openai();
  const auto prepared = prepared_with_body(settings, json{{"input", "hi"}});
  ModelUsage usage;
  usage.input_tokens = 1300;
  InputTokenCount provider;
  provider.counted = 1200;
  provider.estimated = 152;
  InputTokenCount unavailable;
  unavailable.count_error = "token counting returned HTTP 500";
  unavailable.estimated = 7;
  struct Case {
    InputTokenCount count;
    std::optional<ModelUsage> usage;
    std::string line;
  };
  const std::vector<Case> cases = {
      {provider, usage, "[model_tokens] estimated=152 counted=Some(1200) actual=Some(1300) count_status=provider\n"},
      {unavailable, std::nullopt, "[model_tokens] estimated=7 counted=None actual=None count_status=unavailable\n"},
      {InputTokenCount{}, ModelUsage{}, "[model_tokens] estimated=0 counted=None actual=None count_status=estimated\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    token_count_report(cache, prepared, c.count, c.usage);
    // Reading the captured text also ends the capture, which has to happen before the next case
    // starts a new one.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
}

// An exception thrown inside access reaches its caller and leaves the cache poisoned. Counting
// then returns an error even when not forced, since it works through the cache, but the report
// still writes its line so that the turn's usage is not lost from the output.
TEST_F(InputTokenCountTest, PoisonedCacheFailsCountingButNotTheReport) {
  const auto settings = openai();
  const auto prepared = prepared_with_body(settings, json{{"input", "hi"}});
  EXPECT_THROW((void)cache.access([](TokenCacheEntries&) { throw std::runtime_error("task failed"); }),
               std::runtime_error);
  const auto counted = count(settings, prepared);
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error(), "poisoned lock: another task failed inside");
  ::testing::internal::CaptureStderr();
  ModelUsage usage;
  usage.input_tokens = 5;
  token_count_report(cache, prepared, InputTokenCount{std::nullopt, std::nullopt, 3}, usage);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[model_tokens] estimated=3 counted=None actual=Some(5) count_status=estimated\n");
}

// Cancellation is tried at two moments: before the call, with no reply queued, and while the
// provider's reply is held back. Both give the same error.
TEST_F(InputTokenCountTest, CancellationEndsCounting) {
  const auto settings = openai();
  const auto prepared = prepared_with_body(settings, json{{"input", "hi"}});
  async::CancellationToken fired;
  fired.cancel();
  const auto before = count_request_tokens(client, cache, prepared, fired, true);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "operation.cancelled: input counting cancelled");

  // Cancelled while the provider has not answered.
  server.enqueue(ScriptedResponse::json(200, R"({"input_tokens":5})").held());
  async::CancellationToken during;
  std::thread canceller([&] {
    // Waiting until the request is in flight makes the cancellation land during the wait for the
    // reply and not before the request.
    server.wait_for_in_flight(1, std::chrono::seconds(5));
    during.cancel();
  });
  const auto result = count_request_tokens(client, cache, prepared, during, true);
  // The thread is joined before the checks, because a failing ASSERT returns at once and
  // destroying a joinable thread ends the program.
  canceller.join();
  server.release_held();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "operation.cancelled: input counting cancelled");
  // A cancelled count leaves nothing behind, not even an estimate.
  EXPECT_TRUE(cache.entries()->empty());
}

// The turn is prepared from the settings and then counted in one call. The counting body names the
// model but has no output limit, and settings without an endpoint fail before anything can be
// counted.
TEST_F(InputTokenCountTest, CountTurnTokensPreparesThenCounts) {
  ModelTurnRequest request;
  request.messages = {TextContent{ModelMessageRole::User, "hello", {}}};
  server.enqueue(ScriptedResponse::json(200, R"({"input_tokens":8})"));
  const auto counted = count_turn_tokens(client, cache, openai(), request, cancel, true);
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(counted->counted, 8u);
  const json sent = json::parse(server.requests().at(0).body);
  EXPECT_EQ(sent["model"], "gpt-test");
  EXPECT_FALSE(sent.contains("max_output_tokens"));

  const auto none = count_turn_tokens(client, cache, settings::SettingsSnapshot{}, request, cancel, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "context.recoverable: no model endpoint configured");
}

// Eviction follows key order, not age. The keys go in from k42 down to k11, so k11 is the newest
// of the 32 entries and is still the one removed when k99 arrives.
TEST(TokenCacheEntry, ANewKeyInAFullCacheEvictsTheSmallestKey) {
  TokenCacheEntries entries;
  for (int i = 42; i >= 11; --i) token_cache_entry(entries, "k" + std::to_string(i), true).correction_factor = i;
  ASSERT_EQ(entries.size(), TOKEN_CACHE_MAX_ENTRIES);
  // The key is already present, so even a full cache gives up nothing.
  token_cache_entry(entries, "k30", true);
  EXPECT_EQ(entries.size(), 32u);
  token_cache_entry(entries, "k99", true);
  EXPECT_EQ(entries.size(), 32u);
  EXPECT_FALSE(entries.contains("k11"));
  EXPECT_TRUE(entries.contains("k42"));
  EXPECT_EQ(entries.at("k99"), TokenCacheEntry{});
  // With false as the last argument the limit is not applied, and the map grows to 33.
  token_cache_entry(entries, "a", false);
  EXPECT_EQ(entries.size(), 33u);
}

// The key joins provider, protocol, base URL, model and config with colons, and leaves out the API
// key and the body. Config members come out sorted, a before max_output_tokens, so the order in
// which they were set does not split the cache. The body is identified by its digest instead.
TEST(TokenCacheKey, NamesEndpointAndAdjustedConfigButNotTheKey) {
  PreparedProviderRequest prepared;
  prepared.endpoint.provider = EndpointProvider::AzureOpenAi;
  prepared.endpoint.protocol = EndpointProtocol::OpenAiResponses;
  prepared.endpoint.base_url = "https://x.example/openai";
  prepared.endpoint.model = "gpt-test";
  prepared.endpoint.api_key = "secret";
  prepared.endpoint.config = json{{"max_output_tokens", 10}, {"a", "é"}};
  set_provider_body(prepared, json{{"input", "hi"}});
  EXPECT_EQ(token_cache_key(prepared),
            R"(AzureOpenAi:OpenAiResponses:https://x.example/openai:gpt-test:{"a":"é","max_output_tokens":10})");
  EXPECT_EQ(token_body_digest(prepared), "ee1235d4b1b4d1b565e5649a8d82f3d1fc7dfec1d64dc8ac227a242592181b4f");
}

// A stored flag decides in both directions. Without one, counting is on when the host is the
// public host of that same provider, compared without regard to case. An Anthropic endpoint
// pointed at the OpenAI host therefore stays off, and Azure stays off until its flag is set.
TEST(ProviderCountingEnabled, StoredFlagElseThePublicHost) {
  using endpoints::OutsideService;
  const std::string openai_host = "https://" + std::string(endpoints::public_service_host(OutsideService::OpenAi));
  struct Case {
    const char* provider;
    const char* protocol;
    std::string config;
    std::optional<std::string> base_url;
    std::expected<bool, std::string> want;
  };
  const std::vector<Case> cases = {
      {"openai", "openai_responses", R"({"countInputTokens":true})", "https://127.0.0.1:9", true},
      {"openai", "openai_responses", R"({"countInputTokens":false})", openai_host + "/v1", false},
      {"openai", "openai_responses", "{}", openai_host + "/v1", true},
      {"openai", "openai_responses", "{}", "HTTPS://API.OPENAI.COM/v1", true},
      {"openai", "openai_responses", "{}", "https://proxy.example/v1", false},
      {"anthropic", "anthropic_messages", "{}",
       "https://" + std::string(endpoints::public_service_host(OutsideService::Anthropic)), true},
      {"anthropic", "anthropic_messages", "{}", openai_host, false},
      {"gemini", "gemini_generate_content", "{}",
       "https://" + std::string(endpoints::public_service_host(OutsideService::Gemini)) + "/v1beta", true},
      {"azure_openai", "openai_responses", "{}", openai_host, false},
      {"azure_openai", "openai_responses", R"({"countInputTokens":true})", "https://x.example", true},
  };
  for (const auto& c : cases) {
    const auto settings = snapshot_with(endpoint_record(c.provider, c.protocol, "m", c.config, c.base_url));
    const auto endpoint = resolve_provider_endpoint(settings);
    ASSERT_TRUE(endpoint) << endpoint.error();
    EXPECT_EQ(provider_counting_enabled(settings, *endpoint), c.want) << c.provider << " " << *c.base_url;
  }

  // Errors read from the stored config, never from the adjusted one.
  ProviderEndpoint endpoint;
  auto record = endpoint_record("openai", "openai_responses", "m", R"({"countInputTokens":"yes"})");
  // The endpoint passed here is default-built, so the error can come from the settings alone.
  EXPECT_EQ(provider_counting_enabled(snapshot_with(record), endpoint),
            std::unexpected(std::string("input.invalid: countInputTokens must be a boolean")));
  record.config_json = "{";
  EXPECT_EQ(provider_counting_enabled(snapshot_with(record), endpoint),
            std::unexpected(morvane::json::parse_json_text("{").error()));
  EXPECT_EQ(provider_counting_enabled(settings::SettingsSnapshot{}, endpoint),
            std::unexpected(std::string("Missing endpoint")));
}

// A count request is refused when an Anthropic endpoint has no version or when the body is not a
// JSON object. An array, a string and a number are tried, one for each protocol.
TEST(ProviderCountRequest, RefusesWhatCannotBeSent) {
  ProviderEndpoint endpoint;
  endpoint.base_url = "https://127.0.0.1:9";
  endpoint.model = "m";
  endpoint.protocol = EndpointProtocol::AnthropicMessages;
  endpoint.provider = EndpointProvider::Anthropic;
  EXPECT_EQ(provider_count_request(endpoint, json{{"model", "m"}}).error(), "Missing Anthropic version");
  // The version is filled in so that the next refusal can be due to the body alone.
  endpoint.api_version = "2023-06-01";
  EXPECT_EQ(provider_count_request(endpoint, json::array()).error(), "Invalid request");
  endpoint.protocol = EndpointProtocol::OpenAiResponses;
  endpoint.provider = EndpointProvider::OpenAi;
  EXPECT_EQ(provider_count_request(endpoint, json("text")).error(), "Invalid request");
  endpoint.protocol = EndpointProtocol::GeminiGenerateContent;
  endpoint.provider = EndpointProvider::Gemini;
  EXPECT_EQ(provider_count_request(endpoint, json(3)).error(), "Invalid request");
  // An empty object is still an object, so it is accepted and the URL is built from the base URL
  // and the model.
  const auto gemini = provider_count_request(endpoint, json::object());
  ASSERT_TRUE(gemini) << gemini.error();
  EXPECT_EQ(gemini->label, "Input token count");
  EXPECT_EQ(gemini->url, "https://127.0.0.1:9/models/m:countTokens");
}

}  // namespace
}  // namespace morvane::model::input_tokens_count_test
