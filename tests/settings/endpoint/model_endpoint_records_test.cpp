/*
 * Checks how the model budget, endpoint, context budget, agent config and token count records are
 * read from JSON and written back. Literal text goes to the reader, and the record or the exact
 * error is compared, so defaults, key order and error wording are all fixed here. The budget is
 * also read from an already parsed JSON value, a second path that gives the same records but
 * errors without a position. The tests share no state.
 */
#include "settings/endpoint/model_endpoint_records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "utils/json/codec.hpp"

namespace morvane::model {
namespace {

// One JSON text and the budget it must give. `want` lists the counts in the order of the
// positional JSON form, so `[1,2,3,4]` is `{1, 2, 3, 4}`.
struct BudgetCase {
  std::string text;
  ModelBudget want;
};

TEST(ModelBudgetRecord, DefaultsAndBothForms) {
  // An absent key or a short array leaves the other fields at their defaults: `[200000]` sets only
  // the first. A zero that is present stays 0, and 18446744073709551615, the largest unsigned
  // 64-bit number, must not wrap or lose digits.
  const std::vector<BudgetCase> cases = {
      {"{}", {128000, 8000, 5, 8000}},
      {"[]", {128000, 8000, 5, 8000}},
      {"[200000]", {200000, 8000, 5, 8000}},
      {"[1,2,3,4]", {1, 2, 3, 4}},
      {R"({"memoryTokens":0,"contextTokens":18446744073709551615})", {18446744073709551615ull, 8000, 5, 0}},
      {R"({"outputTokens":16000,"safetyPercent":10})", {128000, 16000, 10, 8000}},
  };
  for (const auto& c : cases) {
    auto text = json::from_json_text<ModelBudget>(c.text);
    ASSERT_TRUE(text) << c.text << ": " << text.error();
    EXPECT_EQ(*text, c.want) << c.text;
    auto value = json::from_json_value<ModelBudget>(nlohmann::json::parse(c.text));
    ASSERT_TRUE(value) << c.text << ": " << value.error();
    EXPECT_EQ(*value, c.want) << c.text;
  }
  EXPECT_EQ(ModelBudget{}, (ModelBudget{128000, 8000, 5, 8000}));
  EXPECT_EQ(model_budget_or_default(std::nullopt), ModelBudget{});
}

TEST(ModelBudgetRecord, RefusalsWithTheirTexts) {
  // The column is where the reader stopped, counted from 1. An unknown or duplicate key stops at
  // its closing quote: in the first text `"budget"` fills columns 20 to 27. A bad value stops at
  // its own last character, so `null` in columns 18 to 21 gives 21.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"contextTokens":1,"budget":2})",
       "unknown field `budget`, expected one of `contextTokens`, `outputTokens`, `safetyPercent`, `memoryTokens` "
       "at line 1 column 27"},
      {R"({"contextTokens":1,"contextTokens":2})", "duplicate field `contextTokens` at line 1 column 34"},
      {R"({"safetyPercent":null})", "invalid type: null, expected u64 at line 1 column 21"},
      {R"({"outputTokens":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {R"({"outputTokens":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 19"},
      {R"({"outputTokens":"8000"})", "invalid type: string \"8000\", expected u64 at line 1 column 22"},
      {"[1,2,3,4,5]", "trailing characters at line 1 column 10"},
  };
  for (const auto& [text, want] : cases) {
    auto got = json::from_json_text<ModelBudget>(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), want) << text;
  }
  // A parsed value has no text position left, so the refusal ends without line and column.
  auto from_value = json::from_json_value<ModelBudget>(nlohmann::json{{"contextTokens", 1}, {"extra", 2}});
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error(),
            "unknown field `extra`, expected one of `contextTokens`, `outputTokens`, `safetyPercent`, "
            "`memoryTokens`");
}

TEST(ModelBudgetRecord, WrittenWithAllFourKeysInOrder) {
  const ModelBudget budget{200000, 16000, 10, 4000};
  const std::string text = model_budget_to_json_text(budget);
  EXPECT_EQ(text, R"({"contextTokens":200000,"outputTokens":16000,"safetyPercent":10,"memoryTokens":4000})");
  EXPECT_EQ(model_budget_from_json_text(text), budget);
  EXPECT_EQ(json::to_json_value(budget),
            (nlohmann::json{
                {"contextTokens", 200000}, {"outputTokens", 16000}, {"safetyPercent", 10}, {"memoryTokens", 4000}}));
}

TEST(ModelEndpointUpsertRecord, DefaultsUnknownKeysAndKeyStates) {
  // Unknown keys are ignored here, unlike in the budget, and an absent `apiKey` leaves the outer
  // optional empty.
  auto minimal = json::from_json_text<ModelEndpointUpsert>(R"({"name":"Main","provider":"openai","other":1})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->id);
  EXPECT_TRUE(minimal->enabled);
  EXPECT_FALSE(minimal->locked);
  EXPECT_FALSE(minimal->api_key.has_value());

  // A null `apiKey` differs from an absent one: the outer optional is filled and the inner one is
  // empty.
  auto cleared = json::from_json_text<ModelEndpointUpsert>(R"({"name":"Main","provider":"openai","apiKey":null})");
  ASSERT_TRUE(cleared) << cleared.error();
  ASSERT_TRUE(cleared->api_key.has_value());
  EXPECT_FALSE(cleared->api_key->has_value());

  auto set = json::from_json_text<ModelEndpointUpsert>(R"({"name":"Main","provider":"openai","apiKey":"k-1"})");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->api_key, std::optional<std::optional<std::string>>(std::string("k-1")));

  // A required key is known to be missing only once the object ends, hence column 21, the closing
  // brace.
  auto nameless = json::from_json_text<ModelEndpointUpsert>(R"({"provider":"openai"})");
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error(), "missing field `name` at line 1 column 21");

  // `enabled` may be left out but not set to null; only absence brings its default of true.
  auto null_flag = json::from_json_text<ModelEndpointUpsert>(R"({"name":"a","provider":"b","enabled":null})");
  ASSERT_FALSE(null_flag);
  EXPECT_EQ(null_flag.error(), "invalid type: null, expected a boolean at line 1 column 41");
}

TEST(ModelEndpointUpsertRecord, PositionalFormKeepsTheThreeKeyStates) {
  // Thirteen values without brackets, so that each case can append a fourteenth, the key, or
  // nothing.
  const std::string fields = R"("e1","Main","anthropic",null,null,"m",null,null,null,true,null,null,false)";
  struct Case {
    std::string tail;
    std::optional<std::optional<std::string>> key;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},                                                           // 13: keep the stored key
      {",null", std::optional<std::optional<std::string>>(std::optional<std::string>())},  // 14, null: delete it
      {R"(,"k-2")", std::optional<std::optional<std::string>>(std::string("k-2"))},        // 14, text: store it
  };
  for (const Case& c : cases) {
    auto read = json::from_json_text<ModelEndpointUpsert>("[" + fields + c.tail + "]");
    ASSERT_TRUE(read) << c.tail << ": " << read.error();
    EXPECT_EQ(read->id, "e1");
    EXPECT_EQ(read->model, "m");
    EXPECT_FALSE(read->locked);
    EXPECT_EQ(read->api_key, c.key) << c.tail;
  }

  auto fifteen = json::from_json_text<ModelEndpointUpsert>("[" + fields + R"(,"k",1])");
  ASSERT_FALSE(fifteen);
  EXPECT_THAT(fifteen.error(), ::testing::StartsWith("trailing characters"));
}

TEST(ModelEndpointSnapshotRecord, RoundTripsAndRequiresItsFields) {
  // The last two fields are empty optionals and are still written, as null, so the text holds all
  // eleven keys.
  const ModelEndpointSnapshot snapshot{
      "ep-1",    "Main", "azure",      "openai-responses", "https://x.example", "dep-1", "2025-04-01-preview",
      "api_key", "{}",   std::nullopt, std::nullopt};
  const std::string text = json::to_json_text(snapshot);
  EXPECT_EQ(text, R"({"id":"ep-1","name":"Main","provider":"azure","protocol":"openai-responses",)"
                  R"("baseUrl":"https://x.example","model":"dep-1","apiVersion":"2025-04-01-preview",)"
                  R"("authKind":"api_key","configJson":"{}","managedBy":null,"managedResourceId":null})");
  EXPECT_EQ(json::from_json_text<ModelEndpointSnapshot>(text), snapshot);

  // `baseUrl`, `model` and `apiVersion` are absent as well, yet the error names `authKind`: those
  // three aren't what stops the reading.
  auto missing = json::from_json_text<ModelEndpointSnapshot>(
      R"({"id":"a","name":"b","provider":"c","protocol":"d","configJson":"{}"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `authKind` at line 1 column 69");
}

TEST(ContextBudgetAndAgentConfigRecords, IntegerPercentAndAbsentCounts) {
  // The whole number 50 is accepted for a floating field and comes back as `50.0`. The two counts
  // left out of the input are written as null, and the unknown `future` key is dropped.
  auto record = json::from_json_text<ContextBudgetRecord>(
      R"({"usedTokens":10,"windowTokens":100,"compactThresholdTokens":80,"percentUsed":50,)"
      R"("status":"ok","lastMeasuredAt":"2026-01-01T00:00:00Z","future":true})");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->percent_used, 50.0);
  EXPECT_EQ(json::to_json_text(*record),
            R"({"usedTokens":10,"estimatedTokens":null,"countedTokens":null,"windowTokens":100,)"
            R"("compactThresholdTokens":80,"percentUsed":50.0,"status":"ok","lastMeasuredAt":"2026-01-01T00:00:00Z"})");

  // Absent `items` gives an empty list, while a null one is refused.
  auto agent = json::from_json_text<AgentConfigRecord>(R"({"mode":"whitelist"})");
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_TRUE(agent->items.empty());
  auto null_items = json::from_json_text<AgentConfigRecord>(R"({"mode":"blacklist","items":null})");
  ASSERT_FALSE(null_items);
  EXPECT_EQ(null_items.error(), "invalid type: null, expected a sequence at line 1 column 32");
}

TEST(TokenUsageCountsRecord, FiveSignedKeysInOrder) {
  // The counts are signed, so -1 has to survive the writer.
  const TokenUsageCounts usage{12, 3, 0, -1, 40};
  EXPECT_EQ(json::to_json_text(usage),
            R"({"outputTokens":12,"reasoningTokens":3,"cacheWriteTokens":0,"cacheReadTokens":-1,)"
            R"("nonCacheInputTokens":40})");
}

}  // namespace
}  // namespace morvane::model
