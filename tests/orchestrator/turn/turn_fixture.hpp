/*
 * Gives turn tests a run that talks to a scripted TLS provider server and can be inspected
 * afterwards. SetUp stores a running chat run with one user message, and make_run builds the
 * matching run in memory, with settings that point at the server and a callback that logs
 * front-end events. A test enqueues replies, runs a turn, then reads the server's requests, the
 * database or the log. The ids used in SetUp and make_run must agree.
 */
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chat/chat_db_fixture.hpp"
#include "events/event_hub.hpp"
#include "orchestrator/orchestrator_run.hpp"
#include "orchestrator/turn/model_turn.hpp"
#include "file_access/file_access_context.hpp"
#include "workspace/message_attachment_service.hpp"
#include "orchestrator/turn/tool_call_access.hpp"
#include "model/service/model_service.hpp"
#include "net/net_test_support.hpp"
#include "settings/settings_snapshot.hpp"
#include "support/fake_provider/fake_provider_server.hpp"
#include "support/fake_provider/openai_replies.hpp"
#include "tools/file_tools.hpp"
#include "tools/system_tools.hpp"
#include "utils/async/broadcast_channel.hpp"

namespace morvane::orchestrator::testing {

using morvane::testing::FakeProviderServer;
using morvane::testing::ScriptedResponse;
using morvane::testing::SseOut;

// Front-end events as the shell would have sent them.
struct FrontendLog {
  // Guards events, since the emit callback may append on another thread than the one that reads.
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;

  // Returns copies in arrival order, so the result stays usable after the lock is released. A name
  // that was not seen gives an empty list.
  std::vector<nlohmann::json> of(const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<nlohmann::json> out;
    for (const auto& [event, payload] : events)
      if (event == name) out.push_back(payload);
    return out;
  }
};

// An OpenAI Responses reply: text and/or function calls, with usage.
inline std::string responses_body(std::optional<std::string> text, const std::vector<nlohmann::json>& calls = {},
                                  nlohmann::json usage = {{"input_tokens", 10}, {"output_tokens", 2}}) {
  return morvane::testing::responses_reply(std::move(text), calls, std::move(usage)).dump();
}

using morvane::testing::function_call;

// A chat run of conversation "c1" against the fake provider, journaled in a
// real database.
class ModelTurnTest : public chat::testing::ChatDbTest {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    // The server below uses TLS, so the client has to accept the test authority before the first
    // request.
    net::test::trust_test_ca();
    auto built = model::model_service_new();
    ASSERT_TRUE(built) << built.error();
    service.emplace(std::move(*built));
    create("c1");
    add_run("c1", "run-1", "running");
    add_message("c1", "m1", "2026-01-01T00:00:01Z", "user", std::nullopt, "Hello");
  }

  void TearDown() override {
    server.release_held();
    ChatDbTest::TearDown();
  }

  std::shared_ptr<settings::SettingsSnapshot> settings_for(std::string api_key) {
    auto snapshot = std::make_shared<settings::SettingsSnapshot>(settings::default_settings_snapshot());
    settings::ModelEndpointRecord record;
    record.id = "endpoint-1";
    record.name = "Fake";
    record.provider = "openai";
    record.protocol = "openai_responses";
    record.base_url = server.url("/v1");
    record.model = "gpt-5-mini";
    record.auth_kind = "api_key";
    // Turns off input token counting for this endpoint, so a turn need not ask for a count first.
    record.config_json = R"({"countInputTokens":false})";
    record.api_key = std::move(api_key);
    record.api_key_configured = true;
    snapshot->model_endpoints.push_back(record);
    return snapshot;
  }

  // The context is built from the message given here while the journal writes to the database, so
  // this message repeats the row that SetUp stored, id and text included.
  OrchestratorRun make_run(bool streaming) {
    OrchestratorRun run;
    run.run_id = "run-1";
    run.conversation_id = "c1";
    run.mode = RunMode::Chat;
    tools::CapabilityCatalog catalog;
    catalog.chat_tools = tools::define_capabilities_search_tool();
    catalog.chat_tools.push_back(tools::define_invoke_tool());
    for (auto& tool : tools::define_file_tools()) catalog.chat_tools.push_back(std::move(tool));
    run.catalog = std::move(catalog);
    run.run_config.streaming_enabled = streaming;
    chat::ChatContextInputs inputs;
    records::MessageRecord message;
    message.id = "m1";
    message.role = "user";
    message.kind = "message";
    message.content = "Hello";
    inputs.messages.push_back(message);
    run.context_inputs = std::move(inputs);
    run.settings_snapshot = settings_for(server.api_key());
    run.model_runtime.service = *service;
    run.model_runtime.endpoint = model::ModelEndpointSnapshot{};
    run.journal_db = db();
    // The log is captured as a shared pointer by value, so it lives as long as the callback does.
    // The parser throws on malformed JSON, so a broken payload cannot slip into the log.
    run.stream_senders.emit_frontend = [log = frontend](std::string_view event,
                                                        std::string_view payload) -> std::expected<void, std::string> {
      std::lock_guard lock(log->mutex);
      log->events.emplace_back(std::string(event), nlohmann::json::parse(payload));
      return {};
    };
    run.tool_services.event_hub = hub;
    return run;
  }

  // Generation requests only; token counting goes elsewhere.
  std::size_t generation_requests() const {
    std::size_t n = 0;
    for (const auto& request : server.requests())
      if (request.path == "/v1/responses") ++n;
    return n;
  }

  // Members are destroyed in reverse order, so the service goes before the server that its
  // requests are sent to.
  FakeProviderServer server{{.tls = true}};
  std::optional<model::ModelService> service;
  std::shared_ptr<FrontendLog> frontend = std::make_shared<FrontendLog>();
  events::EventHub hub = events::new_event_hub();
};

}  // namespace morvane::orchestrator::testing
