/*
 * Tests two computations on in-memory values, without a database: the hash of a run's
 * configuration, and the split of a request body into its history text and a hash of the rest.
 * Small builders make endpoints, runs and requests, so that a test can change one input and
 * compare hashes. The split receives both the parsed body and its serialized text, which must
 * describe the same value. Its results are checked against text and hashes that the journal writes
 * from the separate parts.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "journal/journal.hpp"
#include "settings/settings_snapshot.hpp"
#include "utils/json/text_writer.hpp"

namespace morvane::journal {
namespace {

// Only the id, model and enabled flag vary; the rest is fixed, so a different hash can be traced
// to one of the arguments.
settings::ModelEndpointRecord endpoint(std::string id, std::string model, bool enabled = true) {
  settings::ModelEndpointRecord record;
  record.id = std::move(id);
  record.name = "Endpoint";
  record.provider = "openai";
  record.protocol = "openai_responses";
  record.model = std::move(model);
  record.api_key = "test-key";
  record.auth_kind = "api_key";
  record.config_json = "{}";
  record.enabled = enabled;
  return record;
}

// Without an active id, the choice of endpoint is left to the enabled ones in the list.
JournalRun run_with(std::vector<settings::ModelEndpointRecord> endpoints, std::optional<std::string> active = {}) {
  auto snapshot = std::make_shared<settings::SettingsSnapshot>();
  snapshot->model_endpoints = std::move(endpoints);
  snapshot->active_model_endpoint_id = std::move(active);
  JournalRun run;
  run.run_id = "run-1";
  run.settings = snapshot;
  return run;
}

model::ModelTurnRequest prefix(std::string instructions) {
  model::ModelTurnRequest request;
  request.instructions = std::move(instructions);
  return request;
}

std::string hash(const JournalRun& run, const model::ModelTurnRequest& request = prefix("a")) {
  auto computed = journal_configuration_hash(run, request);
  // A failure is recorded here and gives "", which cannot equal a 64-character hash.
  EXPECT_TRUE(computed.has_value()) << computed.error();
  return computed.value_or("");
}

TEST(JournalConfigurationHash, CoversEndpointAndRunSettingsButNotInstructions) {
  const JournalRun base = run_with({endpoint("ep-1", "m1")});
  const std::string reference = hash(base);
  EXPECT_EQ(reference.size(), 64u);
  // Instructions are left out of the hash, so changing them alone must not look like a new
  // configuration.
  EXPECT_EQ(hash(base, prefix("other instructions")), reference);

  // The first two entries replace the whole run to change its endpoint's model or id; the others
  // change one field of the run.
  std::vector<std::function<void(JournalRun&)>> changes{
      [](JournalRun& r) { r = run_with({endpoint("ep-1", "m2")}); },
      [](JournalRun& r) { r = run_with({endpoint("ep-2", "m1")}); },
      [](JournalRun& r) { r.mode = json::RunMode::Plan; },
      [](JournalRun& r) { r.preloaded = {"skill-a"}; },
      [](JournalRun& r) { r.skill_filter = records::NormalizedRunFilter{json::FilterMode::Whitelist, {"x"}}; },
      [](JournalRun& r) { r.output_schema = nlohmann::json{{"type", "object"}}; },
  };
  for (auto& change : changes) {
    // A fresh copy each time keeps the changes from adding up.
    JournalRun changed = base;
    change(changed);
    EXPECT_NE(hash(changed), reference);
  }

  // Hashes already worked out are told apart as strictly as the texts they
  // hash: 1 is not 1.0, and an edited endpoint config is read afresh.
  JournalRun whole = base;
  // nlohmann::json treats 1 and 1.0 as equal, so a lookup of finished hashes by JSON equality
  // would mix up these two schemas, although their texts differ.
  whole.output_schema = nlohmann::json{{"maximum", 1}};
  JournalRun floating = base;
  floating.output_schema = nlohmann::json{{"maximum", 1.0}};
  EXPECT_NE(hash(whole), hash(floating));
  EXPECT_EQ(hash(whole), hash(whole));
  model::ModelTurnRequest formatted = prefix("a");
  formatted.response_format = model::ModelResponseFormat{{"out", nlohmann::json{{"maximum", 1}}, true}};
  const std::string with_integer = hash(base, formatted);
  // The same request object is edited between two calls, so a hash remembered by address rather
  // than content would be stale here.
  formatted.response_format->json_schema.schema = nlohmann::json{{"maximum", 1.0}};
  EXPECT_NE(hash(base, formatted), with_integer);
  auto tuned = endpoint("ep-1", "m1");
  tuned.config_json = R"({"temperature":0.5})";
  EXPECT_NE(hash(run_with({tuned})), reference);
  // Hashing the base again after all the variants shows that none of them displaced its result.
  EXPECT_EQ(hash(base), reference);

  // A disabled active endpoint falls back to the first enabled one.
  EXPECT_EQ(hash(run_with({endpoint("ep-0", "m0", false), endpoint("ep-1", "m1")}, "ep-0")), reference);
  // Here the active endpoint is disabled and no enabled one is left to fall back to, so the result
  // is an error instead of a hash.
  auto none = journal_configuration_hash(run_with({endpoint("ep-1", "m1", false)}, "ep-1"), prefix("a"));
  ASSERT_FALSE(none.has_value());
  EXPECT_FALSE(none.error().empty());
  auto no_settings = journal_configuration_hash(JournalRun{}, prefix("a"));
  ASSERT_FALSE(no_settings.has_value());
  EXPECT_EQ(no_settings.error(), model_settings_unavailable_error);
}

// Serializes the body itself, so that the text and the parsed value agree as the split requires.
std::expected<ProviderHistory, std::string> split_body(const nlohmann::json& body) {
  return journal_provider_history(body, json::write_json_compact(body));
}

TEST(JournalProviderHistory, SplitsTheFirstHistoryMemberFromTheRest) {
  auto split = split_body(nlohmann::json::parse(R"({"model":"m","input":[1,{"a":2}],"messages":[3]})"));
  ASSERT_TRUE(split.has_value()) << split.error();
  EXPECT_EQ(split->history.text(), R"([1,{"a":2}])");
  // Ends are offsets just past each item: in [1,{"a":2}] the 1 ends at 2, and the object runs from
  // 3 to 10, where the closing bracket stands.
  EXPECT_EQ(split->history.item_ends, (std::vector<std::size_t>{2, 10}));
  // Since input was taken as the history, messages stays in the rest and counts towards its hash.
  // Keys are in sorted order there, whatever order the body was written in.
  EXPECT_EQ(split->prefix_hash, journal_event_hash(R"({"messages":[3],"model":"m"})"));
  auto empty = split_body(nlohmann::json::parse(R"({"contents":[],"b":1})"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->history.text(), "[]");
  // An empty array is a valid history whose text is just the brackets.
  EXPECT_TRUE(empty->history.item_ends.empty());

  // The last case has a usable messages array, yet it is refused: once input is present, its wrong
  // type is not bypassed by trying another member.
  const std::vector<std::pair<std::string, std::string_view>> failures{
      {"[]", invalid_request_body_error},
      {R"({"model":"m"})", missing_provider_history_error},
      {R"({"input":{},"messages":[]})", invalid_provider_history_error},
  };
  for (const auto& [body, error] : failures) {
    auto refused = split_body(nlohmann::json::parse(body));
    ASSERT_FALSE(refused.has_value()) << body;
    EXPECT_EQ(refused.error(), error);
  }
}

// Cut from the sent text, the history and the rest hash as the journal's own
// form writes them apart, wherever the member sits and whatever its strings hold.
TEST(JournalProviderHistory, TheCutTextIsTheJournalFormOfEachPart) {
  // Quotes, brackets, commas and backslashes inside the strings would mislead a scan that did not
  // follow JSON string and escape rules.
  const nlohmann::json items = nlohmann::json::parse(
      R"([{"role":"user","content":"a \"quoted\" ], {comma}, back\\slash é \u0001"},[[1,2],{"x":[]}],null,-1.5,"]",{},"tail\\","\\\"",{"k\\":"\\\\"}])");
  // The history member stands alone, first or between other members. In the fourth body the word
  // input is only a tool's name, so it must not be mistaken for the member.
  const std::vector<nlohmann::json> bodies = {
      {{"input", items}},
      {{"input", items}, {"model", "m"}},
      {{"a", "[,]"}, {"input", items}, {"z", {{"k", "}"}}}},
      {{"tools", nlohmann::json::array({{{"name", "input"}}})}, {"messages", items}, {"system", "x"}},
      {{"contents", nlohmann::json::array()}, {"generationConfig", {{"maxOutputTokens", 5}}}},
  };
  for (const nlohmann::json& body : bodies) {
    auto split = split_body(body);
    ASSERT_TRUE(split.has_value()) << body.dump();
    const char* member = body.contains("input") ? "input" : body.contains("messages") ? "messages" : "contents";
    // Erasing the member from a copy gives the expected rest without relying on the text cut under
    // test.
    nlohmann::json rest = body;
    rest.erase(member);
    EXPECT_EQ(split->prefix_hash, journal_event_hash(journal_json_text(rest))) << body.dump();
    const auto& history = body.at(member);
    // Writes the items afresh from their values, so both the text and the offsets are compared
    // with an independent result.
    const HistoryText written = journal_history_text(std::vector<nlohmann::json>(history.begin(), history.end()));
    EXPECT_EQ(split->history.text(), written.text()) << body.dump();
    EXPECT_EQ(split->history.item_ends, written.item_ends) << body.dump();
  }
  // A text that is not the body's own is refused, not half read.
  auto refused = journal_provider_history(bodies[0], R"({"input":[1,)");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), invalid_provider_history_error);
}

}  // namespace
}  // namespace morvane::journal
