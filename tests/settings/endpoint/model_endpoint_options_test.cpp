/*
 * Checks how a token budget is derived from defaults, a model's known limits and an endpoint's
 * JSON config, and how it is then used. Parsing merges the config into the defaults and validates
 * the result; the arithmetic takes the safety share and the output tokens off the context to get
 * the usable part, on which the fit check and the usage levels rest. The last tests take the
 * config from a settings snapshot's active endpoint and write budgets back to JSON. Most tests are
 * tables of inputs with the expected budget or the exact error text, so a changed message fails
 * them as well.
 */
#include "settings/endpoint/model_endpoint_options.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace morvane::model {
namespace {

constexpr std::string_view room = budget_room_error;

// The config is raw JSON text, not a parsed value, so malformed text can be a case too. An empty
// provider or model leaves the known limits out of play.
struct ConfigCase {
  ModelBudget defaults;
  std::string provider;
  std::string model;
  std::string config;
  std::optional<ModelBudget> want;  // none: refused with `error`
  std::string error;
};

// Defaults and overrides are treated differently when they exceed a known model limit: a default
// of 400000 context tokens is silently lowered to 200000, while the same number in the config is
// refused. An override equal to the limit passes. The limits apply to an exact match of provider
// and model, so another provider or a different letter case leaves 2000000 as it is.
TEST(ParseModelEndpointConfig, EffectiveBudgetOrRefusal) {
  // The built-in budget is 128000 context tokens, 8000 output tokens, 5 percent safety and 8000
  // memory tokens. A config may override single fields; the others keep their defaults.
  const ModelBudget standard;
  // Zero context tokens mean "not set". Both this default and an override of 0 end up at 128000.
  const ModelBudget zero_context{0, 8000, 5, 8000};
  // Unknown keys are accepted at the top level but refused inside contextBudget. maxMediaItems has
  // to be an integer from 1 to 100, so 2.0 and null fail although 100 passes. Broken JSON gives
  // the parser's own text without the "input.invalid" prefix. The last case shows that the merged
  // budget is validated even when the config is empty: 10000 - 8000 leaves 2000 usable tokens, too
  // few.
  const std::vector<ConfigCase> cases = {
      {standard, "openai", "", "{}", standard, ""},
      {zero_context, "openai", "", "{}", standard, ""},
      {standard, "openai", "", R"({"contextBudget":{"contextTokens":0}})", standard, ""},
      {standard, "openai", "", R"({"contextBudget":{"contextTokens":4095}})", std::nullopt, std::string(room)},
      {standard, "openai", "", R"({"contextBudget":{"outputTokens":16000,"memoryTokens":100}})",
       ModelBudget{128000, 16000, 5, 100}, ""},
      {standard, "openai", "", R"({"maxMediaItems":0})", std::nullopt, std::string(max_media_items_error)},
      {standard, "openai", "", R"({"maxMediaItems":101})", std::nullopt, std::string(max_media_items_error)},
      {standard, "openai", "", R"({"maxMediaItems":2.0})", std::nullopt, std::string(max_media_items_error)},
      {standard, "openai", "", R"({"maxMediaItems":-1})", std::nullopt, std::string(max_media_items_error)},
      {standard, "openai", "", R"({"maxMediaItems":null})", std::nullopt, std::string(max_media_items_error)},
      {standard, "openai", "", R"({"maxMediaItems":100,"other":"kept"})", standard, ""},
      {standard, "openai", "", R"({"countInputTokens":"yes"})", std::nullopt,
       "input.invalid: countInputTokens must be a boolean"},
      {standard, "openai", "", R"({"nativeToolSearch":1})", std::nullopt,
       "input.invalid: nativeToolSearch must be a boolean"},
      {standard, "openai", "", R"({"countInputTokens":true,"nativeToolSearch":false})", standard, ""},
      {standard, "openai", "", "[]", std::nullopt, std::string(config_not_object_error)},
      {standard, "openai", "", R"({"contextBudget":[]})", std::nullopt, std::string(context_budget_not_object_error)},
      {standard, "openai", "", R"({"contextBudget":{"outputTokens":-5}})", std::nullopt,
       "input.invalid: invalid value: integer `-5`, expected u64"},
      {standard, "openai", "", R"({"contextBudget":{"outputTokens":1.5}})", std::nullopt,
       "input.invalid: invalid type: floating point `1.5`, expected u64"},
      {standard, "openai", "", R"({"contextBudget":{"budget":1}})", std::nullopt,
       "input.invalid: unknown field `budget`, expected one of `contextTokens`, `outputTokens`, `safetyPercent`, "
       "`memoryTokens`"},
      {standard, "openai", "", "{", std::nullopt, "unterminated object at line 1 column 2"},
      {ModelBudget{400000, 8000, 5, 8000}, "anthropic", "claude-sonnet-4-5", "{}", ModelBudget{200000, 8000, 5, 8000},
       ""},
      {standard, "anthropic", "claude-sonnet-4-5", R"({"contextBudget":{"contextTokens":400000}})", std::nullopt,
       "input.invalid: claude-sonnet-4-5 contextTokens override exceeds verified model limit 200000"},
      {standard, "anthropic", "claude-sonnet-4-5", R"({"contextBudget":{"contextTokens":200000}})",
       ModelBudget{200000, 8000, 5, 8000}, ""},
      {ModelBudget{128000, 100000, 5, 8000}, "openai", "gpt-4o", "{}", ModelBudget{128000, 16384, 5, 8000}, ""},
      {standard, "openai", "gpt-4o", R"({"contextBudget":{"outputTokens":100000}})", std::nullopt,
       "input.invalid: gpt-4o outputTokens override exceeds verified model limit 16384"},
      {ModelBudget{2000000, 8000, 5, 8000}, "azure_openai", "gpt-4o", "{}", ModelBudget{2000000, 8000, 5, 8000}, ""},
      {ModelBudget{2000000, 8000, 5, 8000}, "openai", "GPT-4o", "{}", ModelBudget{2000000, 8000, 5, 8000}, ""},
      {ModelBudget{10000, 8000, 0, 1000}, "openai", "", "{}", std::nullopt, std::string(room)},
  };
  for (const auto& c : cases) {
    auto got = parse_model_endpoint_config(c.defaults, c.provider, c.model, c.config);
    if (c.want) {
      ASSERT_TRUE(got) << c.config << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.config;
    } else {
      ASSERT_FALSE(got) << c.config;
      EXPECT_EQ(got.error(), c.error) << c.config;
    }
  }
}

struct BudgetRuleCase {
  ModelBudget budget;
  bool valid;
};

// The numbers are context, output, safety percent and memory. A context of 0 is valid because it
// is still unresolved, and then the room is not checked; otherwise it must lie between 4096 and
// 10000000. Safety may be 50 percent but not 51, and output and memory must be above 0.
TEST(ValidateModelBudget, RangesAndRoom) {
  const std::vector<BudgetRuleCase> cases = {
      {{128000, 8000, 5, 8000}, true}, {{0, 8000, 5, 8000}, true},         {{4096, 1, 0, 1}, true},
      {{4095, 1, 0, 1}, false},        {{10000001, 8000, 5, 8000}, false}, {{10000000, 10000000, 0, 1}, false},
      {{128000, 0, 5, 8000}, false},   {{128000, 8000, 51, 8000}, false},  {{128000, 8000, 50, 8000}, true},
      {{128000, 8000, 5, 0}, false},   {{10000, 8000, 0, 1000}, false},  // usable 2000 is below 2048
      {{10048, 8000, 0, 2047}, true},                                    // usable 2048
      {{10048, 8000, 0, 2048}, false},                                   // usable must exceed memory
  };
  for (const auto& c : cases) {
    auto got = validate_model_budget(c.budget);
    EXPECT_EQ(got.has_value(), c.valid) << c.budget.context_tokens << "/" << c.budget.output_tokens << "/"
                                        << c.budget.safety_percent << "/" << c.budget.memory_tokens;
    // All refusals share one text, so the error can't tell which rule was broken.
    if (!got) {
      EXPECT_EQ(got.error(), room);
    }
  }
}

TEST(BudgetArithmetic, SafetyShareUsableContextAndFit) {
  const ModelBudget standard;
  // 5 percent of 128000 is 6400; taking that and the 8000 output tokens off leaves 113600.
  EXPECT_EQ(model_budget_safety_share(standard), 6400u);
  EXPECT_EQ(usable_context_tokens(standard), 113600u);
  // The share is rounded up: 1 percent of 101 is 1.01 and counts as 2.
  EXPECT_EQ(model_budget_safety_share(ModelBudget{101, 0, 1, 0}), 2u);
  // The product of tokens and percent stops at the largest 64-bit value instead of wrapping
  // around. Dividing that by 100 and rounding up gives the expected number, far less than a true
  // half.
  EXPECT_EQ(model_budget_safety_share(ModelBudget{UINT64_MAX, 0, 50, 0}), UINT64_MAX / 100 + 1);
  // 8000 - 400 - 9000 would be negative. Unsigned arithmetic would wrap to a huge budget, so the
  // result is held at 0.
  EXPECT_EQ(usable_context_tokens(ModelBudget{8000, 9000, 5, 1}), 0u);

  // The limit itself still fits; one token more is refused.
  EXPECT_EQ(check_request_fits_budget(standard, 113600), 113600u);
  auto over = check_request_fits_budget(standard, 113601);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            "context.recoverable: assembled provider request needs 113601 input tokens, exceeding 113600");
  // An unresolved context gets its own error even for a single token, because there is no capacity
  // to compare with.
  auto unresolved = check_request_fits_budget(ModelBudget{0, 8000, 5, 8000}, 1);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(), "context.recoverable: model context capacity has not been resolved");
}

TEST(ContextUsageLevel, StatusBoundaries) {
  const ModelBudget standard;
  struct Case {
    std::uint64_t used;
    std::string status;
  };
  // The levels are shares of the 113600 usable tokens, not of the full context: warning starts at
  // 55 percent (62480) and danger at 80 percent (90880). Each boundary value already belongs to
  // the higher level.
  const std::vector<Case> cases = {{0, "normal"},      {62479, "normal"}, {62480, "warning"},
                                   {90879, "warning"}, {90880, "danger"}, {200000, "danger"}};
  for (const auto& c : cases) {
    auto record = context_usage_level(standard, c.used);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->status, c.status) << c.used;
    EXPECT_EQ(record->used_tokens, c.used);
    EXPECT_EQ(record->estimated_tokens, c.used);
    // The usage passed in is recorded as an estimate; the field for counted tokens stays empty.
    EXPECT_FALSE(record->counted_tokens);
    EXPECT_EQ(record->window_tokens, 113600u);
    EXPECT_EQ(record->compact_threshold_tokens, 90880u);
    EXPECT_FALSE(record->last_measured_at.empty());
  }
  // The value is a fraction from 0 to 1 despite its name, and usage beyond the window is capped at
  // 1.
  EXPECT_EQ(context_usage_level(standard, 200000)->percent_used, 1.0);
  EXPECT_DOUBLE_EQ(context_usage_level(standard, 56800)->percent_used, 0.5);

  // 8000 - 400 - 8000 leaves no window. A fraction of zero can't be computed, so the status is
  // "unknown" and the fraction 0, but the call still succeeds.
  auto full = context_usage_level(ModelBudget{8000, 8000, 5, 1}, 10);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->status, "unknown");
  EXPECT_EQ(full->percent_used, 0.0);
  EXPECT_EQ(full->window_tokens, 0u);
}

// The policy's 100000 output tokens are above the model's limit of 16384, so a test can see
// whether that limit was applied. With enabled set to false the snapshot has an endpoint but no
// active one.
settings::SettingsSnapshot snapshot_with(std::string config, bool enabled = true) {
  settings::ModelEndpointRecord endpoint;
  endpoint.id = "e1";
  endpoint.name = "Main";
  endpoint.provider = "openai";
  endpoint.protocol = "openai_responses";
  endpoint.model = "gpt-4o";
  endpoint.config_json = std::move(config);
  endpoint.enabled = enabled;
  settings::SettingsSnapshot snapshot;
  snapshot.model_endpoints = {endpoint};
  snapshot.tool_policy.model_budget = ModelBudget{128000, 100000, 5, 8000};
  return snapshot;
}

TEST(ActiveEndpointOptions, MediaLimitAndBudgetOfTheActiveEndpoint) {
  struct Case {
    std::string config;
    std::optional<std::uint64_t> want;
    std::string error;
  };
  // Without the key the limit is 8. A config that is valid JSON but not an object also gives 8,
  // although parse_model_endpoint_config refuses it; text that can't be parsed is an error in
  // both.
  const std::vector<Case> cases = {
      {"{}", 8, ""},
      {R"({"maxMediaItems":100})", 100, ""},
      {R"({"maxMediaItems":1})", 1, ""},
      {"[1]", 8, ""},
      {R"({"maxMediaItems":"3"})", std::nullopt, std::string(max_media_items_error)},
      {R"({"maxMediaItems":0})", std::nullopt, std::string(max_media_items_error)},
      {"", std::nullopt, "unexpected end of input at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto got = check_max_media_items(snapshot_with(c.config));
    if (c.want) {
      ASSERT_TRUE(got) << c.config << ": " << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.config;
      EXPECT_EQ(got.error(), c.error) << c.config;
    }
  }
  // The same lack of an active endpoint is reported with a different text by each of the two
  // functions.
  auto none = check_max_media_items(snapshot_with("{}", false));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Missing endpoint");

  auto budget = resolve_endpoint_model_budget(snapshot_with("{}"));
  ASSERT_TRUE(budget) << budget.error();
  // The budget comes from the snapshot's tool policy, with the output lowered from 100000 to the
  // model's limit.
  EXPECT_EQ(*budget, (ModelBudget{128000, 16384, 5, 8000}));
  auto no_endpoint = resolve_endpoint_model_budget(snapshot_with("{}", false));
  ASSERT_FALSE(no_endpoint);
  EXPECT_EQ(no_endpoint.error(), "context.recoverable: no model endpoint configured");
}

TEST(ModelBudgetWriters, TextAndValue) {
  // Four different numbers show that each field lands under its own name. This budget would not
  // pass validation, so the writers clearly don't check what they are given.
  const ModelBudget budget{1, 2, 3, 4};
  EXPECT_EQ(write_model_budget_json(budget),
            R"({"contextTokens":1,"outputTokens":2,"safetyPercent":3,"memoryTokens":4})");
  // The text writer keeps the order of the fields, while an nlohmann json object sorts its keys by
  // name. The two outputs mean the same but must not be compared as text.
  EXPECT_EQ(model_budget_to_json_value(budget).dump(),
            R"({"contextTokens":1,"memoryTokens":4,"outputTokens":2,"safetyPercent":3})");
  EXPECT_EQ(input_invalid_error("x"), "input.invalid: x");
}

}  // namespace
}  // namespace morvane::model
