/*
 * Builds the inputs for journal tests and plays a whole model turn against the journal. The small
 * builders fill in runs, queued tool calls, messages and settings with fixed values, and
 * ChatRunJournalTest joins some of them into a ready run_. run_chat_turn then takes such a run
 * through admission, prepared events, dispatch and response in that order, since each step uses
 * the session data or sequence number returned by the one before. An error at any step ends the
 * turn and is returned to the test.
 */
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "journal/journal.hpp"
#include "journal_fixture.hpp"
#include "settings/settings_snapshot.hpp"

namespace morvane::journal::testing {

// The error text, or "" when the call succeeded.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string() : result.error();
}

// Leaves settings unset; a test that needs a model endpoint adds them afterwards, as
// ChatRunJournalTest does.
inline JournalRun chat_run(const db::DbHandle& handle, std::string run_id, std::optional<std::string> conversation) {
  JournalRun run;
  run.run_id = std::move(run_id);
  run.conversation_id = std::move(conversation);
  run.db = handle;
  return run;
}

inline records::QueuedToolCall queued(std::string tool_id, std::optional<std::string> call_id,
                                      nlohmann::json arguments = nlohmann::json::object()) {
  records::QueuedToolCall call;
  call.tool_id = std::move(tool_id);
  call.call_id = std::move(call_id);
  call.arguments = std::move(arguments);
  return call;
}

inline model::Content user_message(std::string body) {
  return model::TextContent{model::ModelMessageRole::User, std::move(body), {}};
}

inline model::ModelToolCall tool_call(std::string id, std::string name = "read_file",
                                      nlohmann::json arguments = {{"path", "a.txt"}}) {
  // The fields are filled by position with the name before the id, the reverse of this helper's
  // parameters. Both are strings, so swapping them would still compile.
  return model::ModelToolCall{std::move(name), std::move(id), std::nullopt, std::move(arguments)};
}

inline std::shared_ptr<settings::SettingsSnapshot> settings_with_endpoint() {
  settings::ModelEndpointRecord record;
  record.id = "ep-1";
  record.name = "Endpoint";
  record.provider = "openai";
  record.protocol = "openai_responses";
  record.model = "m";
  record.api_key = "k";
  record.auth_kind = "api_key";
  record.config_json = "{}";
  auto snapshot = std::make_shared<settings::SettingsSnapshot>();
  snapshot->model_endpoints = {record};
  return snapshot;
}

// A journal holding conversation "conv-1" and its chat run "run-1" on one
// endpoint.
class ChatRunJournalTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    // A failed assertion returns from SetUp at once, so run_ would stay empty.
    ASSERT_TRUE(exec("INSERT INTO conversations(id,title,created_at,updated_at) VALUES('conv-1','t','x','x')"));
    run_ = chat_run(handle(), "run-1", "conv-1");
    run_.settings = settings_with_endpoint();
  }

  JournalRun run_;
};

// One model turn of a chat run as the model turn drives the journal:
// admission, the prepared events, the dispatch and the provider's answer.
// The history sent is one item per journal event, so it only grows.
inline std::expected<void, std::string> run_chat_turn(const JournalRun& run, std::string message_id,
                                                      std::vector<model::ModelToolCall> calls = {}) {
  AdmissionRequest request;
  request.session_key = journal_session_key(run);
  request.config_hash = "cfg";
  request.conversation_id = journal_session_id(run);
  request.max_media_items = 8;
  // Without a message id the turn continues the run's current request.
  if (!message_id.empty()) request.events.push_back({message_id, "user", user_message("question " + message_id)});
  request.events.push_back({"environment:turn", "environment", user_message(R"({"type":"environment"})")});
  auto admitted = journal_admit(*run.db, request);
  if (!admitted) return std::unexpected(admitted.error());
  // Open tool calls come back as a flag on a successful admission, so they are turned into an
  // error here, before anything is dispatched.
  if (admitted->unresolved_tool_calls) return std::unexpected(std::string(unresolved_tool_execution_error));
  auto prepared = journal_prepared_events(*run.db, request.session_key, admitted->session.retained_seq);
  if (!prepared) return std::unexpected(prepared.error());
  ProviderDispatch dispatch;
  dispatch.session_key = request.session_key;
  dispatch.run_id = run.run_id;
  dispatch.conversation_id = request.conversation_id;
  dispatch.epoch = admitted->session.epoch;
  dispatch.through_seq = prepared->last_seq;
  dispatch.prefix_hash = "prefix";
  std::vector<nlohmann::json> history;
  // With last_seq 3 the history is 1, 2, 3, and a later turn with last_seq 5 sends 1 to 5, which
  // still begins with the earlier history. Counting starts at 1 and not at retained_seq, so that
  // beginning stays the same in a later epoch.
  for (std::int64_t seq = 1; seq <= prepared->last_seq; ++seq) history.push_back(seq);
  dispatch.history = journal_history_text(history);
  dispatch.input_tokens = 100;
  dispatch.estimated_tokens = 90;
  if (auto done = journal_dispatch(*run.db, dispatch); !done) return done;
  model::ModelTurnResponse response;
  response.message = model::TextContent{model::ModelMessageRole::Assistant, "answer", {}};
  response.tool_calls = std::move(calls);
  return journal_response(run, std::move(response));
}

}  // namespace morvane::journal::testing
