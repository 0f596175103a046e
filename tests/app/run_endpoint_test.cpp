#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/chat_runtime/chat_runtime.hpp"

namespace morvane::app {
namespace {

settings::ModelEndpointRecord endpoint(std::string id, std::string name, bool enabled = true) {
  settings::ModelEndpointRecord record;
  record.id = std::move(id);
  record.name = std::move(name);
  record.provider = "openai";
  record.protocol = "openai_responses";
  record.base_url = "https://models.example/v1";
  record.model = "gpt-5-mini";
  record.auth_kind = "api_key";
  record.config_json = "{}";
  record.enabled = enabled;
  record.api_key = "sk-test";
  record.api_key_configured = true;
  return record;
}

settings::SettingsSnapshot snapshot_of(std::vector<settings::ModelEndpointRecord> endpoints,
                                       std::optional<std::string> active) {
  settings::SettingsSnapshot snapshot = settings::default_settings_snapshot();
  snapshot.model_endpoints = std::move(endpoints);
  snapshot.active_model_endpoint_id = std::move(active);
  return snapshot;
}

TEST(RunEndpointTest, ValidationAndResolutionOfANewRun) {
  auto no_key = endpoint("a", "Alpha");
  no_key.api_key = "  ";
  auto no_model = endpoint("a", "Alpha");
  no_model.model.reset();
  auto no_url = endpoint("a", "Alpha");
  no_url.base_url = "";
  struct Case {
    std::string label;
    settings::SettingsSnapshot snapshot;
    std::string error;  // empty: valid and resolved
  };
  const std::vector<Case> cases = {
      {"selected and complete", snapshot_of({endpoint("a", "Alpha")}, "a"), ""},
      {"none enabled", snapshot_of({endpoint("a", "Alpha", false)}, "a"), "No enabled model endpoint is configured"},
      {"no base URL", snapshot_of({no_url}, "a"), "Model endpoint 'Alpha' has no base URL"},
      {"no model", snapshot_of({no_model}, "a"), "Model endpoint 'Alpha' has no model"},
      {"a blank key", snapshot_of({no_key}, "a"), "Model endpoint 'Alpha' has no API key"},
      {"none selected", snapshot_of({endpoint("a", "Alpha")}, std::nullopt), "No active model endpoint is configured."},
      // Validation falls back to the first enabled one; a new run does not.
      {"a disabled selection", snapshot_of({endpoint("a", "Alpha", false), endpoint("b", "Beta")}, "a"),
       "The selected model endpoint 'a' is missing or disabled."},
  };
  for (const auto& c : cases) {
    auto valid = validate_model_endpoint(c.snapshot);
    std::string error = valid ? "" : valid.error();
    if (valid) {
      auto resolved = resolve_run_model_endpoint(c.snapshot);
      if (resolved) {
        EXPECT_EQ(resolved->id, *c.snapshot.active_model_endpoint_id) << c.label;
      } else {
        error = resolved.error();
      }
    }
    EXPECT_EQ(error, c.error) << c.label;
  }
}

TEST(RunEndpointTest, ARunKeepsItsEndpointUnlessItsConnectionChanged) {
  const settings::ModelEndpointRecord installed = endpoint("a", "Alpha");
  model::ModelEndpointSnapshot pinned{.id = "a",
                                      .name = "Alpha",
                                      .provider = "openai",
                                      .protocol = "openai_responses",
                                      .base_url = "https://models.example/v1",
                                      .model = "gpt-5",
                                      .auth_kind = "api_key",
                                      .config_json = "{}"};
  const std::string changed = "The model endpoint 'Alpha' changed its connection since this run started; start a new run.";
  struct Case {
    std::string label;
    std::function<void(settings::ModelEndpointRecord&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"disabled since", [](auto& e) { e.enabled = false; }, ""},
      {"another model", [](auto& e) { e.model = "gpt-4.1"; }, ""},
      {"another base URL", [](auto& e) { e.base_url = "https://other.example/v1"; }, changed},
      {"another provider", [](auto& e) { e.provider = "azure_openai"; }, changed},
      {"another protocol", [](auto& e) { e.protocol = "anthropic_messages"; }, changed},
      {"another auth kind", [](auto& e) { e.auth_kind = "entra_id"; }, changed},
  };
  for (const auto& c : cases) {
    settings::ModelEndpointRecord now = installed;
    c.edit(now);
    auto pinned_settings = pin_run_endpoint(snapshot_of({endpoint("b", "Beta"), now}, "b"), pinned);
    if (!c.error.empty()) {
      ASSERT_FALSE(pinned_settings) << c.label;
      EXPECT_EQ(pinned_settings.error(), c.error) << c.label;
      continue;
    }
    ASSERT_TRUE(pinned_settings) << c.label << ": " << pinned_settings.error();
    ASSERT_EQ(pinned_settings->model_endpoints.size(), 1u) << c.label;
    const auto& used = pinned_settings->model_endpoints[0];
    EXPECT_EQ(pinned_settings->active_model_endpoint_id, "a") << c.label;
    EXPECT_TRUE(used.enabled) << c.label;
    EXPECT_EQ(used.model, "gpt-5") << "the run keeps the model it started with";
    EXPECT_EQ(used.api_key, "sk-test") << "the installed endpoint's key";
  }
  auto gone = pin_run_endpoint(snapshot_of({endpoint("b", "Beta")}, "b"), pinned);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "The model endpoint 'Alpha' used by this run is no longer installed.");
}

}  // namespace
}  // namespace morvane::app
