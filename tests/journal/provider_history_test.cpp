#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "journal/journal.hpp"
#include "settings/settings_snapshot.hpp"

namespace morvane::journal {
namespace {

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
  EXPECT_TRUE(computed.has_value()) << computed.error();
  return computed.value_or("");
}

TEST(JournalConfigurationHash, CoversEndpointAndRunSettingsButNotInstructions) {
  const JournalRun base = run_with({endpoint("ep-1", "m1")});
  const std::string reference = hash(base);
  EXPECT_EQ(reference.size(), 64u);
  EXPECT_EQ(hash(base, prefix("other instructions")), reference);

  std::vector<std::function<void(JournalRun&)>> changes{
      [](JournalRun& r) { r = run_with({endpoint("ep-1", "m2")}); },
      [](JournalRun& r) { r = run_with({endpoint("ep-2", "m1")}); },
      [](JournalRun& r) { r.mode = json::RunMode::Plan; },
      [](JournalRun& r) { r.preloaded = {"skill-a"}; },
      [](JournalRun& r) { r.skill_filter = records::NormalizedRunFilter{json::FilterMode::Whitelist, {"x"}}; },
      [](JournalRun& r) { r.output_schema = nlohmann::json{{"type", "object"}}; },
  };
  for (auto& change : changes) {
    JournalRun changed = base;
    change(changed);
    EXPECT_NE(hash(changed), reference);
  }

  // A disabled active endpoint falls back to the first enabled one.
  EXPECT_EQ(hash(run_with({endpoint("ep-0", "m0", false), endpoint("ep-1", "m1")}, "ep-0")), reference);
  auto none = journal_configuration_hash(run_with({endpoint("ep-1", "m1", false)}, "ep-1"), prefix("a"));
  ASSERT_FALSE(none.has_value());
  EXPECT_FALSE(none.error().empty());
  auto no_settings = journal_configuration_hash(JournalRun{}, prefix("a"));
  ASSERT_FALSE(no_settings.has_value());
  EXPECT_EQ(no_settings.error(), model_settings_unavailable_error);
}

TEST(JournalProviderHistory, SplitsTheFirstHistoryMemberFromTheRest) {
  auto split = journal_provider_history(nlohmann::json::parse(R"({"model":"m","input":[1,{"a":2}],"messages":[3]})"));
  ASSERT_TRUE(split.has_value()) << split.error();
  EXPECT_EQ(split->history, (std::vector<nlohmann::json>{1, {{"a", 2}}}));
  EXPECT_EQ(split->prefix_hash, journal_event_hash(R"({"messages":[3],"model":"m"})"));
  auto empty = journal_provider_history(nlohmann::json::parse(R"({"contents":[],"b":1})"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->history.empty());

  const std::vector<std::pair<std::string, std::string_view>> failures{
      {"[]", invalid_request_body_error},
      {R"({"model":"m"})", missing_provider_history_error},
      {R"({"input":{},"messages":[]})", invalid_provider_history_error},
  };
  for (const auto& [body, error] : failures) {
    auto refused = journal_provider_history(nlohmann::json::parse(body));
    ASSERT_FALSE(refused.has_value()) << body;
    EXPECT_EQ(refused.error(), error);
  }
}

}  // namespace
}  // namespace morvane::journal
