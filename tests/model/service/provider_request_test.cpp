/*
 * Checks how an endpoint's stored config and a turn request become one provider request. Config
 * adjustment is tested first on bare JSON. The later tests go through preparation, which settles
 * the budget, checks the caller's output limit, resolves the endpoint, adjusts its config and
 * encodes the body. Helpers build one endpoint record, wrap it in a settings snapshot and supply a
 * fixed user turn, so table cases differ mainly in config, protocol and limit. Failures come back
 * as error strings in the result and are compared exactly.
 */
#include "model/service/provider_request.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/codecs/openai_responses_codec.hpp"
#include "settings/endpoint/model_endpoint_options.hpp"
#include "model/service/input_tokens_estimate.hpp"

namespace morvane::model::provider_request_test {
namespace {

using nlohmann::json;

// Base URL and API version are left at their defaults here; a test that needs them sets them on
// the returned record before wrapping it in a snapshot.
settings::ModelEndpointRecord endpoint_record(std::string provider, std::string protocol, std::string model,
                                              std::string config_json) {
  settings::ModelEndpointRecord record;
  record.id = "ep-1";
  record.name = "Endpoint";
  record.provider = std::move(provider);
  record.protocol = std::move(protocol);
  record.model = std::move(model);
  record.api_key = "sk-test";
  record.auth_kind = "api_key";
  record.config_json = std::move(config_json);
  return record;
}

// The snapshot holds exactly one endpoint, so there is no other record that budget or endpoint
// resolution could pick.
settings::SettingsSnapshot snapshot_with(settings::ModelEndpointRecord record) {
  settings::SettingsSnapshot snapshot;
  snapshot.model_endpoints = {std::move(record)};
  return snapshot;
}

ModelTurnRequest hello_request() {
  ModelTurnRequest request;
  request.instructions = "Be brief.";
  request.messages = {TextContent{ModelMessageRole::User, "hello", {}}};
  return request;
}

// The function edits the config in place, so each case parses a fresh copy of its stored text. The
// limit is 4000 throughout. Gemini gets it twice, at the top level and inside generationConfig,
// while the other two protocols get one member each.
TEST(AdjustProviderConfig, TakesOutApplicationMembersAndWritesTheLimitByProtocol) {
  struct Case {
    const char* name;
    EndpointProtocol protocol;
    const char* stored;
    const char* adjusted;
  };
  const std::vector<Case> cases = {
      {"anthropic keeps only provider members", EndpointProtocol::AnthropicMessages,
       R"({"contextBudget":{"outputTokens":4000},"countInputTokens":true,"maxMediaItems":3,"temperature":0.5})",
       R"({"max_tokens":4000,"temperature":0.5})"},
      {"anthropic stored max_tokens is replaced", EndpointProtocol::AnthropicMessages, R"({"max_tokens":100})",
       R"({"max_tokens":4000})"},
      {"gemini text generationConfig becomes an object", EndpointProtocol::GeminiGenerateContent,
       R"({"generationConfig":"fast","nativeToolSearch":false})",
       R"({"generationConfig":{"maxOutputTokens":4000},"maxOutputTokens":4000})"},
      {"gemini generationConfig keeps its members", EndpointProtocol::GeminiGenerateContent,
       R"({"generationConfig":{"topK":3,"maxOutputTokens":9},"maxOutputTokens":1})",
       R"({"generationConfig":{"maxOutputTokens":4000,"topK":3},"maxOutputTokens":4000})"},
      {"openai include is replaced", EndpointProtocol::OpenAiResponses,
       R"({"include":["message.output_text.logprobs","x"],"store":false,"countInputTokens":false})",
       R"({"include":["reasoning.encrypted_content"],"max_output_tokens":4000,"store":false})"},
  };
  for (const auto& c : cases) {
    json config = json::parse(c.stored);
    adjust_provider_config(config, c.protocol, 4000);
    EXPECT_EQ(config, json::parse(c.adjusted)) << c.name;
    // Runs over the full list of application members whichever of them the stored text had, so a
    // failure names the member that was left behind.
    for (const char* key : {"contextBudget", "countInputTokens", "nativeToolSearch", "maxMediaItems"})
      EXPECT_FALSE(config.contains(key)) << c.name << ": " << key;
    // The config is not const, so a missing member is created as null by the lookup and then fails
    // the type check below instead of being an invalid read.
    const json& limit = c.protocol == EndpointProtocol::AnthropicMessages ? config["max_tokens"]
                        : c.protocol == EndpointProtocol::OpenAiResponses ? config["max_output_tokens"]
                                                                           : config["maxOutputTokens"];
    // JSON equality treats signed 4000 and unsigned 4000 as the same number, so the comparison
    // above cannot tell them apart. This pins the stored type as unsigned.
    EXPECT_TRUE(limit.is_number_unsigned()) << c.name;
  }
}

// With a budget of 4000 output tokens, no limit writes 4000, a limit from 1 to 4000 is written as
// given, 4001 breaks the budget rule and 0 has an error of its own.
TEST(PrepareProviderRequest, OutputLimitRules) {
  // Budget output tokens 4000 from the endpoint's override.
  const auto settings = snapshot_with(endpoint_record("openai", "openai_responses", "gpt-5-mini",
                                                      R"({"contextBudget":{"outputTokens":4000}})"));
  struct Case {
    std::optional<std::uint64_t> limit;
    // An empty value marks a case that must be refused; the loop then compares the error text
    // instead of the written number.
    std::optional<std::uint64_t> written;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 4000, ""},
      {1, 1, ""},
      {4000, 4000, ""},
      {4001, std::nullopt, std::string(output_limit_budget_error)},
      {0, std::nullopt, std::string(output_limit_zero_error)},
  };
  for (const auto& c : cases) {
    const auto prepared = prepare_provider_request(settings, hello_request(), c.limit);
    // Tests whether a limit is present, not its value, so the refused limit 0 is labelled "0" and
    // not "none".
    const std::string label = c.limit ? std::to_string(*c.limit) : "none";
    if (c.written) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a result that holds a value.
      ASSERT_TRUE(prepared) << label << ": " << prepared.error();
      // The limit must appear both in the adjusted config and in the encoded body. A codec that
      // dropped it would pass the first check and fail the second.
      EXPECT_EQ(prepared->endpoint.config["max_output_tokens"], *c.written) << label;
      EXPECT_EQ(prepared->body["max_output_tokens"], *c.written) << label;
    } else {
      ASSERT_FALSE(prepared) << label;
      EXPECT_EQ(prepared.error(), c.error) << label;
    }
  }
}

// Each case can fail at more than one point or sits just past the previous check, so the error
// text shows which check ran first. Changing the order in preparation would change which message a
// caller sees.
TEST(PrepareProviderRequest, ChecksRunInOrderBudgetLimitEndpoint) {
  // An endpoint that resolves a budget but not a provider endpoint (no model).
  auto no_model = endpoint_record("anthropic", "anthropic_messages", "", "{}");
  // The helper always assigns a model, even an empty string, so it has to be reset to be truly
  // absent.
  no_model.model.reset();
  const auto incomplete = snapshot_with(no_model);
  // The expected text is taken from the resolver itself, so the case below checks that preparation
  // hands this error on, without repeating its wording here.
  const auto endpoint_error = resolve_provider_endpoint(incomplete);
  ASSERT_FALSE(endpoint_error);

  struct Case {
    const char* name;
    settings::SettingsSnapshot settings;
    std::optional<std::uint64_t> limit;
    std::string error;
  };
  // The incomplete endpoint would fail resolution in any case. Limits 0 and 1,000,000 must still
  // report limit errors, and only the acceptable limit 10 gets as far as the endpoint error.
  const std::vector<Case> cases = {
      {"no endpoint at all", settings::SettingsSnapshot{}, std::nullopt,
       "context.recoverable: no model endpoint configured"},
      {"zero limit before the endpoint", incomplete, 0, std::string(output_limit_zero_error)},
      {"too large limit before the endpoint", incomplete, 1'000'000, std::string(output_limit_budget_error)},
      {"endpoint error with a valid limit", incomplete, 10, endpoint_error.error()},
      {"invalid budget before the endpoint",
       snapshot_with(endpoint_record("anthropic", "anthropic_messages", "", R"({"contextBudget":3})")), std::nullopt,
       "input.invalid: contextBudget must be an object"},
  };
  for (const auto& c : cases) {
    const auto prepared = prepare_provider_request(c.settings, hello_request(), c.limit);
    ASSERT_FALSE(prepared) << c.name;
    EXPECT_EQ(prepared.error(), c.error) << c.name;
  }
  // The variant for a turn takes no limit but must report the same error as full preparation when
  // the settings hold no endpoint.
  const auto body = prepare_provider_request_for_turn(settings::SettingsSnapshot{}, hello_request());
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "context.recoverable: no model endpoint configured");
}

// Follows one config through to the body: application members vanish, include is replaced, store
// passes through, and truncation and reasoning appear although the config names neither.
TEST(PrepareProviderRequest, OpenAiBodyOfGpt5Mini) {
  const auto settings = snapshot_with(endpoint_record(
      "openai", "openai_responses", "gpt-5-mini",
      R"({"contextBudget":{"outputTokens":6000},"countInputTokens":true,"nativeToolSearch":false,)"
      R"("maxMediaItems":2,"include":["file_search_call.results"],"store":false})"));
  // No caller limit is given, so the 6000 expected below comes from the contextBudget member,
  // which is itself removed from the config.
  const auto prepared = prepare_provider_request(settings, hello_request(), std::nullopt);
  ASSERT_TRUE(prepared) << prepared.error();
  const json& body = prepared->body;
  EXPECT_EQ(body["model"], "gpt-5-mini");
  EXPECT_EQ(body["truncation"], "disabled");
  EXPECT_EQ(body["max_output_tokens"], 6000);
  EXPECT_TRUE(body["max_output_tokens"].is_number_unsigned());
  EXPECT_EQ(body["include"], json::array({"reasoning.encrypted_content"}));
  EXPECT_EQ(body["reasoning"], json({{"effort", "medium"}}));
  EXPECT_EQ(body["store"], false);
  EXPECT_EQ(body["instructions"], "Be brief.");
  // Both places are checked because the body is built from the config: a member left in either one
  // would be a leak of application settings.
  for (const char* key : {"contextBudget", "countInputTokens", "nativeToolSearch", "maxMediaItems"}) {
    EXPECT_FALSE(body.contains(key)) << key;
    EXPECT_FALSE(prepared->endpoint.config.contains(key)) << key;
  }
  EXPECT_EQ(prepared->endpoint.protocol, EndpointProtocol::OpenAiResponses);
  EXPECT_EQ(prepared->endpoint.api_key, "sk-test");

  // The variant for a turn returns just the body. Comparing it with the full result keeps the two
  // entry points from drifting apart.
  const auto turn_body = prepare_provider_request_for_turn(settings, hello_request());
  ASSERT_TRUE(turn_body) << turn_body.error();
  EXPECT_EQ(*turn_body, body);
}

TEST(PrepareProviderRequest, EachProtocolCodecSeesTheAdjustedConfig) {
  struct Case {
    const char* provider;
    const char* protocol;
    const char* model;
    const char* stored;
    const char* adjusted;
  };
  // The Anthropic row stores max_tokens 100 beside a budget of 5000 and expects 5000, so the
  // budget wins over a limit the user stored under the provider's own name.
  const std::vector<Case> cases = {
      {"anthropic", "anthropic_messages", "claude-test",
       R"({"contextBudget":{"outputTokens":5000},"countInputTokens":true,"maxMediaItems":3,"temperature":0.5,)"
       R"("max_tokens":100})",
       R"({"max_tokens":5000,"temperature":0.5})"},
      {"gemini", "gemini_generate_content", "gemini-test",
       R"({"contextBudget":{"outputTokens":5000},"generationConfig":{"topK":3}})",
       R"({"generationConfig":{"maxOutputTokens":5000,"topK":3},"maxOutputTokens":5000})"},
      {"openai", "openai_responses", "gpt-test", R"({"contextBudget":{"outputTokens":5000},"include":[]})",
       R"({"include":["reasoning.encrypted_content"],"max_output_tokens":5000})"},
  };
  for (const auto& c : cases) {
    const auto prepared =
        prepare_provider_request(snapshot_with(endpoint_record(c.provider, c.protocol, c.model, c.stored)),
                                 hello_request(), std::nullopt);
    ASSERT_TRUE(prepared) << c.provider << ": " << prepared.error();
    EXPECT_EQ(prepared->endpoint.config, json::parse(c.adjusted)) << c.provider;
    // Searching the serialized text finds an application member at any depth, where a lookup by
    // key would see the top level alone.
    const std::string text = prepared->body.dump();
    for (const char* key : {"contextBudget", "countInputTokens", "nativeToolSearch", "maxMediaItems"}) {
      EXPECT_EQ(text.find(key), std::string::npos) << c.provider << ": " << key;
    }
    if (prepared->endpoint.protocol == EndpointProtocol::AnthropicMessages) {
      EXPECT_EQ(prepared->body["max_tokens"], 5000);
    }
  }
}

// An Anthropic native message cannot go into an OpenAI request. The codec's error must arrive
// without a prefix or rewording, so that callers can compare it with the constant.
TEST(PrepareProviderRequest, CodecRefusalIsReturnedUnchanged) {
  auto request = hello_request();
  request.messages.push_back(NativeContent{ModelMessageRole::Anthropic, json::array(), {}});
  const auto prepared = prepare_provider_request(
      snapshot_with(endpoint_record("openai", "openai_responses", "gpt-test", "{}")), request, std::nullopt);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), foreign_history_error);
}

// The turn reads its budget, counting rule and estimate from the prepared
// request instead of reading the endpoint config again.
TEST(PrepareProviderRequest, CarriesTheBudgetTheCountingRuleAndTheEstimate) {
  struct Case {
    const char* provider;
    const char* protocol;
    const char* config;
    // Left empty, the endpoint uses the provider's own host, which decides the counting rule when
    // the config has no flag.
    std::optional<std::string> base_url;
    bool counting;
  };
  const std::vector<Case> cases = {
      {"openai", "openai_responses", R"({"countInputTokens":true,"contextBudget":{"outputTokens":6000}})",
       "http://127.0.0.1:9", true},
      {"openai", "openai_responses", R"({"countInputTokens":false})", std::nullopt, false},
      // No flag: the provider's public host counts, any other host does not.
      {"anthropic", "anthropic_messages", "{}", std::nullopt, true},
      {"anthropic", "anthropic_messages", "{}", "http://127.0.0.1:9", false},
      {"azure_openai", "openai_responses", "{}", "https://x.example/openai", false},
      {"gemini", "gemini_generate_content", R"({"contextBudget":{"contextTokens":64000}})", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto record = endpoint_record(c.provider, c.protocol, "model-x", c.config);
    record.base_url = c.base_url;
    // Wrapped in a view because comparing two character pointers would compare addresses, not
    // text.
    if (std::string_view(c.provider) == "azure_openai") record.api_version = "2025-04-01-preview";
    const auto settings = snapshot_with(record);
    const auto prepared = prepare_provider_request(settings, hello_request(), std::nullopt);
    ASSERT_TRUE(prepared) << c.provider << ": " << prepared.error();
    // The budget is resolved a second time from the same settings, so default token numbers need
    // not be written into the table.
    const auto budget = resolve_endpoint_model_budget(settings);
    ASSERT_TRUE(budget) << budget.error();
    EXPECT_EQ(prepared->budget, *budget) << c.provider << " " << c.config;
    EXPECT_EQ(prepared->count_input_tokens, c.counting) << c.provider << " " << c.config;
    // Recomputed from the prepared endpoint and body, so the carried estimate must describe
    // exactly what is sent and not an earlier stage of the request.
    EXPECT_EQ(prepared->estimate, local_input_token_estimate(prepared->endpoint, prepared->body)) << c.provider;
    // Keeps the equality above from being met by two empty estimates.
    EXPECT_GT(prepared->estimate.tokens, 0u);
  }

  // The limit a caller passes is checked against the same budget.
  const auto settings = snapshot_with(
      endpoint_record("openai", "openai_responses", "gpt-test", R"({"contextBudget":{"outputTokens":6000}})"));
  // The two calls sit on either side of the bound: 6001 is one over the 6000 budget and is
  // refused, while 6000 itself is allowed.
  EXPECT_EQ(prepare_provider_request(settings, hello_request(), 6001).error(), output_limit_budget_error);
  EXPECT_EQ(prepare_provider_request(settings, hello_request(), 6000)->budget.output_tokens, 6000u);
}

}  // namespace
}  // namespace morvane::model::provider_request_test
