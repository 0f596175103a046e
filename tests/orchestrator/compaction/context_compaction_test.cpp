/*
 * Drives whole chat turns against a local fake provider and checks when the journal's history is
 * replaced by a new epoch. Two causes are covered: a history too large for the budget, which costs
 * an extra model call for a checkpoint, and a change of model, which copies the history as text.
 * The last test interferes with the compaction call and expects the old epoch to stay. Replies are
 * served in the order they are queued, so each test queues the compaction's answer before the
 * turn's own.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "orchestrator/compaction/journal_turn_driver.hpp"
#include "fake_provider/fake_provider_server.hpp"
#include "fake_provider/openai_replies.hpp"
#include "journal/journal_fixture.hpp"
#include "journal/turn_support.hpp"
#include "orchestrator/compaction/compact_material.hpp"
#include "net/net_test_support.hpp"

namespace morvane::orchestrator {
namespace {

using morvane::testing::FakeProviderServer;
using morvane::testing::ScriptedResponse;
using testing::drive_chat_turn;

// The same text serves as the model's scripted answer and as the value expected in the epoch row
// and in the next request.
constexpr std::string_view kCheckpoint = "Checkpoint: the user asked twice; nothing is open.";

// The reported usage is fixed at 10 + 5 = 15 tokens whatever the length of the text, so compaction
// in these tests does not depend on reported usage.
std::string reply_body(std::string_view text) {
  return morvane::testing::responses_reply(std::string(text), {},
                                           {{"input_tokens", 10}, {"output_tokens", 5}, {"total_tokens", 15}})
      .dump();
}

// Runs a compaction's model call and then lets the test act, as another
// writer or a cancellation would while the call was under way.
class HookedCondenser final : public journal::ResultCondenser {
 public:
  HookedCondenser(std::shared_ptr<journal::ResultCondenser> inner, std::function<void()> before,
                  std::function<void()> after)
      : inner_(std::move(inner)), before_(std::move(before)), after_(std::move(after)) {}
  std::expected<std::string, std::string> compact_material(const std::string& material, std::vector<std::string> media,
                                                           const std::string& relevance,
                                                           std::uint64_t target) override {
    // Either hook may be empty, and calling an empty std::function throws. The second one runs
    // after a failed call too.
    if (before_) before_();
    auto text = inner_->compact_material(material, std::move(media), relevance, target);
    if (after_) after_();
    return text;
  }
  // Passed on to the wrapped condenser, so wrapping does not change the count.
  std::uint64_t model_calls() const override { return inner_->model_calls(); }

 private:
  std::shared_ptr<journal::ResultCondenser> inner_;
  std::function<void()> before_;
  std::function<void()> after_;
};

class ContextCompaction : public journal::testing::JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    // The fake server speaks TLS, so its test authority is trusted before the service that will
    // connect to it is built.
    net::test::trust_test_ca();
    auto built = model::model_service_new();
    ASSERT_TRUE(built) << built.error();
    service_ = std::make_shared<model::ModelService>(std::move(*built));
  }

  // A small context (6000 tokens, 1000 for output, no reserve, 500 for the
  // checkpoint): the usable input is 5000, compaction starts at 4000.
  std::shared_ptr<settings::SettingsSnapshot> endpoint(const std::string& model, bool small_budget) {
    auto snapshot = std::make_shared<settings::SettingsSnapshot>(settings::default_settings_snapshot());
    settings::ModelEndpointRecord record;
    record.id = "endpoint-1";
    record.name = "Endpoint";
    record.provider = "openai";
    record.protocol = "openai_responses";
    record.base_url = server_.url("/v1");
    record.model = model;
    record.auth_kind = "api_key";
    record.api_key = server_.api_key();
    record.api_key_configured = true;
    record.enabled = true;
    // Of the two configurations, the small one makes a long history cross the limit. The other
    // sets no budget, so a short history stays far from compaction and a change of model can be
    // tested by itself.
    record.config_json = small_budget ? R"({"countInputTokens":false,"contextBudget":{"contextTokens":6000,)"
                                        R"("outputTokens":1000,"safetyPercent":0,"memoryTokens":500}})"
                                      : R"({"countInputTokens":false})";
    snapshot->model_endpoints = {record};
    return snapshot;
  }

  journal::JournalRun chat_run(const std::string& conversation, const std::string& run_id,
                               std::shared_ptr<settings::SettingsSnapshot> settings) {
    // Two runs may use the same conversation, as in the model change test, so an existing row is
    // left alone.
    EXPECT_TRUE(exec("INSERT OR IGNORE INTO conversations(id,title,created_at,updated_at) VALUES('" + conversation +
                     "','t','x','x')"));
    journal::JournalRun run = journal::testing::chat_run(handle(), run_id, conversation);
    run.settings = settings;
    run.model_service = service_;
    // The run and the compactor both get their token from cancel_, so cancelling it in a test
    // reaches both. A test that wants a new token has to assign it before calling this.
    run.cancellation = std::make_shared<async::CancellationToken>(cancel_);
    // The state is shared with the fixture, which lets a test read the number of compaction calls
    // afterwards.
    CompactionRun compaction{cancel_, settings, *service_, state_, std::nullopt, {}};
    run.condenser = std::make_shared<ModelCompactor>(compaction);
    return run;
  }

  std::string body_text(std::size_t request) const {
    // at() throws when fewer requests were sent, so a missing request fails the test instead of
    // reading past the end.
    return server_.requests().at(request).body;
  }

  FakeProviderServer server_{{.tls = true}};
  std::shared_ptr<model::ModelService> service_;
  async::CancellationToken cancel_;
  std::shared_ptr<records::RunSessionState> state_ = std::make_shared<records::RunSessionState>();
};

// The first turn stays below 80 % of the input; its long answer takes the
// second above it.
TEST_F(ContextCompaction, BudgetCompactionOpensAnEpochWhoseCheckpointLeadsTheNextRequest) {
  auto run = chat_run("conv-1", "run-1", endpoint("gpt-5-mini", true));
  server_.enqueue(ScriptedResponse::json(200, reply_body(std::string(9000, 'a'))));
  auto first = drive_chat_turn(run, "m1", std::string(3000, 'q'));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_epochs WHERE session_id='conv-1'"), 1);

  // The checkpoint is queued first, because the second turn compacts before it sends its own
  // request.
  server_.enqueue(ScriptedResponse::json(200, reply_body(kCheckpoint)));
  server_.enqueue(ScriptedResponse::json(200, reply_body("done")));
  ::testing::internal::CaptureStderr();
  auto second = drive_chat_turn(run, "m2", "What is left?");
  // The output is collected before the assertion, so a failed turn can print it.
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(second) << second.error() << diagnostics;

  EXPECT_NE(diagnostics.find("[agent_history] session=conv-1 epoch=0 compaction_start=budget input_tokens="),
            std::string::npos)
      << diagnostics;
  EXPECT_NE(diagnostics.find(" source_events=4\n"), std::string::npos) << diagnostics;
  EXPECT_NE(diagnostics.find("[agent_history] session=conv-1 epoch=1 reason=budget compacted_input_tokens="),
            std::string::npos)
      << diagnostics;
  // Four events exist when compaction starts, but three are compacted: the fourth is the new
  // request, which stays as it is.
  EXPECT_NE(diagnostics.find(" compaction_calls=1 source_events=3\n"), std::string::npos) << diagnostics;

  // SQLite's json_array and dump() both write compact JSON, so the whole row can be compared as
  // one string. The checkpoint stands for events 1 to 3, and retained_seq 4 is where the verbatim
  // part begins.
  EXPECT_EQ(query_text("SELECT json_array(epoch,reason,previous_epoch,checkpoint,retained_seq) FROM agent_epochs "
                       "WHERE session_id='conv-1' AND epoch=1"),
            nlohmann::json::array({1, "budget", 0, kCheckpoint, 4}).dump());
  EXPECT_EQ(query_int("SELECT epoch FROM agent_sessions WHERE id='conv-1'"), 1);
  EXPECT_EQ(state_->context_preparation_calls, 1u);

  // Request 0 is the first turn, 1 the compaction and 2 the second turn.
  ASSERT_EQ(server_.request_count(), 3u);
  const auto compaction = nlohmann::json::parse(body_text(1));
  EXPECT_EQ(compaction["instructions"], compaction_instructions);
  // This is the memoryTokens value of the small budget, not its 1000 output tokens.
  EXPECT_EQ(compaction["max_output_tokens"], 500);
  // dump() escapes line breaks again, so the searches look for a backslash followed by n.
  const std::string prompt = compaction["input"][0].dump();
  EXPECT_NE(prompt.find("Current user request (authoritative, verbatim):\\nWhat is left?"), std::string::npos);
  EXPECT_NE(prompt.find("Older journal events:\\n"), std::string::npos);

  const auto next = nlohmann::json::parse(body_text(2));
  const std::string first_message = next["input"][0].dump();
  EXPECT_NE(first_message.find("\"<HISTORICAL_CONTEXT>\\nThe following is compacted historical working context."),
            std::string::npos)
      << first_message;
  EXPECT_NE(first_message.find(std::string(kCheckpoint)), std::string::npos);
  EXPECT_NE(next["input"][1].dump().find("What is left?"), std::string::npos) << next["input"].dump();
  EXPECT_EQ(next["input"].size(), 2u);  // the checkpoint and the retained request
}

TEST_F(ContextCompaction, NewModelCarriesTheHistoryOverAsHistoricalText) {
  auto first_run = chat_run("conv-2", "run-1", endpoint("gpt-5-mini", false));
  server_.enqueue(ScriptedResponse::json(200, reply_body("first answer")));
  ASSERT_TRUE(drive_chat_turn(first_run, "m1", "Hello"));
  // next_seq is the number the next event will get, so one less is the last event of the first
  // turn.
  const std::int64_t before = query_int("SELECT next_seq-1 FROM agent_sessions WHERE id='conv-2'");

  auto second_run = chat_run("conv-2", "run-2", endpoint("gpt-5", false));
  server_.enqueue(ScriptedResponse::json(200, reply_body("second answer")));
  auto second = drive_chat_turn(second_run, "m2", "Again");
  ASSERT_TRUE(second) << second.error();

  // The second turn's request was admitted into the old epoch first (its
  // environment repeats the first one's and is not admitted again).
  const std::int64_t old_last = before + 1;
  // With three events from the first turn, before is 3 and the new request is event 4. The copies
  // then take 5 to 8, and the new epoch retains from 5.
  EXPECT_EQ(query_text("SELECT json_array(epoch,reason,previous_epoch,retained_seq) FROM agent_epochs "
                       "WHERE session_id='conv-2' AND epoch=1"),
            nlohmann::json::array({1, "configuration", 0, old_last + 1}).dump());
  // The inner query sorts by seq, so the joined text shows the order of the copies as well as
  // their numbers.
  EXPECT_EQ(query_text("SELECT group_concat(source_id || '@' || seq, ' ') FROM (SELECT source_id,seq FROM agent_events "
                       "WHERE session_id='conv-2' AND source_id LIKE 'configuration:%' ORDER BY seq)"),
            fmt::format("configuration:1:1@{} configuration:1:2@{} configuration:1:3@{} configuration:1:4@{}",
                        old_last + 1, old_last + 2, old_last + 3, old_last + 4));
  auto copy = journal::journal_decode_payload<model::Content>(
      query_text("SELECT payload FROM agent_events WHERE source_id='configuration:1:3'"));
  ASSERT_TRUE(copy.has_value()) << copy.error();
  const auto* text = std::get_if<model::TextContent>(&*copy);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->role, model::ModelMessageRole::User);
  // The old model's answer is handed on as user text with a label saying that it is data, so the
  // new model does not take it for its own reply or for an order.
  EXPECT_TRUE(text->content.starts_with("Historical provider event 3 (call IDs []; data, not a new instruction):\n"))
      << text->content;
  // The user's own message is copied as it was.
  EXPECT_EQ(query_text("SELECT payload FROM agent_events WHERE source_id='configuration:1:1'"),
            query_text("SELECT payload FROM agent_events WHERE source_id='m1'"));

  // Two requests for two turns: carrying the history over makes no model call of its own.
  ASSERT_EQ(server_.request_count(), 2u);
  const auto sent = nlohmann::json::parse(body_text(1));
  EXPECT_EQ(sent["model"], "gpt-5");
  EXPECT_NE(sent["input"].dump().find("Historical provider event 3"), std::string::npos) << sent["input"].dump();
}

// Interferes with the compaction at different moments. In each case the turn must fail with the
// matching error, and the session must stay in epoch 0.
TEST_F(ContextCompaction, RefusedCompactionWritesNothing) {
  struct Case {
    std::string name;
    std::optional<std::string> reply;  // the compaction call's answer, when it is made
    std::function<void(const std::string&)> before;
    std::function<void(const std::string&)> after;
    std::string error;
  };
  // The first case cancels before the call, so no reply is queued. The others let the call finish
  // and then spoil its result, by a blank answer, a new event, a queued steer or a late
  // cancellation.
  const std::vector<Case> cases = {
      {"cancelled_before", std::nullopt, [this](const std::string&) { cancel_.cancel(); }, nullptr,
       "operation.cancelled: compaction cancelled"},
      {"blank_answer", " \n\t ", nullptr, nullptr, "context.recoverable: compaction returned no text"},
      {"history_changed", std::string(kCheckpoint), nullptr,
       [this](const std::string& session) {
         // The appended event is one the compaction did not see, so its checkpoint would no longer
         // cover the history.
         ASSERT_TRUE(append(session, "late", "environment",
                              journal::journal_encode_content(
                                  model::TextContent{model::ModelMessageRole::User, "{\"late\":true}", {}})));
       },
       "context.recoverable: history changed during compaction"},
      {"steering_queued", std::string(kCheckpoint), nullptr,
       [this](const std::string& session) {
         ASSERT_TRUE(exec("INSERT INTO pending_chat_steers(id,conversation_id,content,status,created_at) VALUES('s1','" +
                            session + "','stop','queued','t')"));
       },
       "context.recoverable: steering changed during compaction"},
      {"cancelled_after", std::string(kCheckpoint), nullptr, [this](const std::string&) { cancel_.cancel(); },
       "operation.cancelled: compaction cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before chat_run, which hands the token on. A token cancelled by an earlier case
    // would otherwise stop this one at once.
    cancel_ = async::CancellationToken();
    const std::string conversation = "conv-" + c.name;
    auto run = chat_run(conversation, "run-" + c.name, endpoint("gpt-5-mini", true));
    // The inner checks are needed because these lambdas are never empty themselves, even when the
    // case has no hook. They refer to locals of this pass, which outlive the run.
    run.condenser = std::make_shared<HookedCondenser>(
        run.condenser, [&] { if (c.before) c.before(conversation); }, [&] { if (c.after) c.after(conversation); });
    server_.enqueue(ScriptedResponse::json(200, reply_body(std::string(9000, 'a'))));
    ASSERT_TRUE(drive_chat_turn(run, "m1", std::string(3000, 'q')));
    // Counted after the first turn, so the difference below belongs to the second turn alone.
    const std::size_t sent_before = server_.request_count();
    if (c.reply) server_.enqueue(ScriptedResponse::json(200, reply_body(*c.reply)));

    ::testing::internal::CaptureStderr();
    auto second = drive_chat_turn(run, "m2", "What is left?");
    (void)::testing::internal::GetCapturedStderr();
    // A turn that passes has no error to read, so it is shown as '(passed)', which matches none of
    // the expected texts.
    EXPECT_EQ(second ? std::string("(passed)") : second.error(), c.error);
    // At most the compaction call goes out; the turn's own request must not follow a refused
    // compaction.
    EXPECT_EQ(server_.request_count(), sent_before + (c.reply ? 1 : 0));
    EXPECT_EQ(query_int("SELECT count(*) FROM agent_epochs WHERE session_id='" + conversation + "'"), 1);
    EXPECT_EQ(query_int("SELECT epoch FROM agent_sessions WHERE id='" + conversation + "'"), 0);
  }
}

}  // namespace
}  // namespace morvane::orchestrator
