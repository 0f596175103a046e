#include <cctype>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/chat_runtime/chat_runtime.hpp"
#include "app_state_fixture.hpp"
#include "orchestrator/engine/run_filters.hpp"
#include "settings/settings_save.hpp"

namespace morvane::app {
namespace {

// The run body around a scripted driver: what follows each way a run ends.
class ChatRunBodyTest : public testing::AppStateTest {
 protected:
  ChatRunBodyTest() {
    model::ModelEndpointUpsert endpoint{.id = "ep-1", .name = "Fake", .provider = "openai"};
    endpoint.base_url = "http://127.0.0.1:9/v1";
    endpoint.model = "gpt-5-mini";
    endpoint.api_key = std::optional<std::string>("sk-body-test");
    auto saved = settings::save_model_settings_section(
        state_->tools.settings_repository,
        settings::ModelSettingsSectionUpsert{.expected_revision = 0, .active_model_endpoint_id = "ep-1",
                                             .model_endpoints = {endpoint}});
    EXPECT_TRUE(saved.has_value()) << saved.error();
  }
};

// The run a send starts is registered in the send's own write: a send whose
// run cannot be (an update is starting) stores nothing, not even the key's
// use, and the same send goes through once it can.
TEST_F(ChatRunBodyTest, ASendWhoseRunCannotBeRegisteredStoresNothing) {
  exec("INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c', 'T', '2026-01-01T00:00:00Z', "
       "'2026-01-01T00:00:00Z')");
  const std::string stored = "SELECT (SELECT COUNT(*) FROM execution_messages) || '|' || (SELECT COUNT(*) FROM execution_runs)";
  const std::string key_use = "SELECT IFNULL(MAX(last_used_at), '-') FROM secret_refs";
  const std::string used_before = text(key_use);
  ChatRuntime runtime = *state_->chat;
  runtime.runs = nullptr;  // the run is made, not executed
  ASSERT_TRUE(runtime.executions.begin_update_restart());
  auto refused = prepare_send_dispatch(runtime, AppHandle{}, "c", "Hello", {}, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "An application update is starting. Please retry after restart.");
  EXPECT_EQ(text(stored), "0|0");
  EXPECT_EQ(text(key_use), used_before);

  runtime.executions.clear_update_restart();
  auto sent = prepare_send_dispatch(runtime, AppHandle{}, "c", "Hello", {}, std::nullopt);
  ASSERT_TRUE(sent.has_value()) << sent.error();
  ASSERT_EQ(sent->runs.size(), 1u);
  EXPECT_EQ(sent->runs[0].status, "running");
  EXPECT_EQ(text(stored), "1|1");
  EXPECT_NE(text(key_use), used_before);
}

TEST_F(ChatRunBodyTest, EachEndDecidesTheFailureAndTheFollowUp) {
  struct Case {
    std::string label;
    std::expected<ChatRunEnd, std::string> end;
    std::string stored;      // what the driver left in storage
    std::string status;      // of the run afterwards
    std::string follow_ups;  // runs started from the queued steer
  };
  const std::vector<Case> cases = {
      {"completed", ChatRunEnd::Completed, "completed", "completed", "1"},
      {"waiting", ChatRunEnd::Waiting, "waiting", "waiting", "0"},
      // The stop itself starts the follow-up, not the run body.
      {"stopped", ChatRunEnd::Stopped, "failed", "failed", "0"},
      {"a recoverable context", std::unexpected(std::string("context.recoverable: journal gap")), "running", "failed",
       "0"},
      {"another case of the prefix", std::unexpected(std::string("Context.recoverable: journal gap")), "running",
       "failed", "1"},
      {"a budget error", std::unexpected(std::string("budget.exceeded: tokens")), "running", "failed", "1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string conversation = "c" + std::to_string(++n);
    const std::string run = "run-" + conversation;
    exec("INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('" + conversation +
         "', 'T', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    exec("INSERT INTO execution_runs (id, conversation_id, root_message_id, status, started_at, summary) VALUES ('" +
         run + "', '" + conversation + "', 'm', '" + c.stored + "', '2026-01-01T00:00:00Z', 'Planning next turn')");
    exec("INSERT INTO pending_chat_steers (id, conversation_id, content, created_at) VALUES ('steer-" + conversation +
         "', '" + conversation + "', 'Next please', '2026-01-01T00:00:01Z')");

    ChatRuntime runtime = *state_->chat;
    runtime.runs = nullptr;  // the follow-up run is created, not executed
    runtime.driver = [&c](const ChatRuntime&, const AppHandle&, const chat::ChatRunStart&,
                          const async::CancellationToken&, const RunStartSettings*) { return c.end; };
    auto registration = runtime.executions.register_execution(run);
    ASSERT_TRUE(registration) << registration.error();
    run_chat_in_background(runtime, AppHandle{}, chat::ChatRunStart{conversation, run, {}}, std::move(*registration));

    EXPECT_EQ(text("SELECT status FROM execution_runs WHERE id = '" + run + "'"), c.status) << c.label;
    EXPECT_EQ(text("SELECT COUNT(*) FROM execution_runs WHERE conversation_id = '" + conversation + "' AND id <> '" +
                   run + "'"),
              c.follow_ups)
        << c.label;
    if (!c.end) {
      // The person reads the failure without its reason code (lower case
      // words with dots); the run's details keep the whole text.
      const std::string& error = c.end.error();
      const std::string shown = std::islower(static_cast<unsigned char>(error[0])) ? error.substr(error.find(": ") + 2) : error;
      EXPECT_EQ(text("SELECT summary FROM execution_runs WHERE id = '" + run + "'"), shown) << c.label;
      EXPECT_EQ(text("SELECT detail FROM execution_steps WHERE run_id = '" + run + "' AND step_type = 'run_failure'"),
                c.end.error())
          << c.label;
    }
    EXPECT_FALSE(runtime.executions.execution_token(run)) << c.label << ": the run leaves the registry";
  }
}

}  // namespace
}  // namespace morvane::app
