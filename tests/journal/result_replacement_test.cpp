/*
 * Follows a tool call whose first outcome only says that it waits for the user, and whose real
 * answer arrives later under a key. A replacement appends a raw event for that key and moves the
 * call's result_seq forward to it. If the wait was not yet published, the answer is presented in
 * its place; if it was, the published history stays and the answer follows as a text message. The
 * tests observe this through result_seq, event counts and the request the next turn would send.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/kernel_shutdown.hpp"
#include "db/open_database.hpp"
#include "journal_fixture.hpp"
#include "turn_support.hpp"

namespace morvane::journal::result_replacement_test {
namespace {

using nlohmann::json;
using testing::error_of;
using testing::ChatRunJournalTest;
using testing::run_chat_turn;
using testing::tool_call;

// A call to a remote agent that came back waiting for the user's decision.
class JournalResultReplacement : public ChatRunJournalTest {
 protected:
  // Stops before publication, so each test decides whether the wait is presented before the answer
  // arrives.
  void SetUp() override {
    ChatRunJournalTest::SetUp();
    ASSERT_TRUE(run_chat_turn(run_, "msg-1", {tool_call("call-a", "a2a_peer")}));
    ASSERT_TRUE(journal_tool_start(run_, "call-a", "a2a_peer", std::nullopt));
    ASSERT_TRUE(journal_tool_result(run_, outcome("waiting for the user")));
  }

  // Puts the text in both the summary and the output, under the one call id these tests use.
  static json outcome(const std::string& text) {
    return {{"callId", "call-a"}, {"ok", true}, {"summary", text}, {"output", {{"text", text}}}};
  }

  // The request the next turn would send.
  model::ModelTurnRequest next_request() {
    auto session = read([](db::Transaction& tx) { return journal_load_session(tx, "conv-1"); });
    auto events = journal_prepared_events(handle(), "conv-1", 1);
    EXPECT_TRUE(events.has_value()) << error_of(events);
    // The session comes wrapped twice, once for a failed read and once for a missing row, and both
    // are checked before use. Otherwise the request is empty, and so is the list in results_sent.
    if (!session || !*session || !events) return {};
    return assemble_epoch_request(**session, events->events);
  }

  // The results of "call-a" that request carries as tool results.
  std::vector<std::string> results_sent() {
    std::vector<std::string> texts;
    for (const auto& message : next_request().messages) {
      // Answers that follow as text messages are skipped here, so the count stays at one however
      // many of them arrive.
      const auto* result = std::get_if<model::ToolResultContent>(&message);
      if (result && result->result.call_id == "call-a") texts.push_back(result->result.output.dump());
    }
    return texts;
  }

  // The sequence of the raw outcome that currently counts for the call; a replacement shows up as
  // a change of this number.
  std::int64_t result_seq() { return query_int("SELECT result_seq FROM agent_calls WHERE call_id='call-a'"); }

};

TEST_F(JournalResultReplacement, AnAnswerBeforeTheModelSawTheWaitIsShownInstead) {
  // The wait is still unpublished here, so the publication below finds only the answer to present.
  ASSERT_TRUE(journal_replace_tool_result(run_, "k1", outcome("approved")));
  ASSERT_TRUE(journal_results_pending_and_publish(run_, {}));

  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events WHERE kind='result'"), 1);
  // The answer key is part of both identities: "raw:" for the outcome as received, "result:" for
  // what the model is shown.
  EXPECT_EQ(query_text("SELECT source_id FROM agent_events WHERE kind='result'"), "result:call-a:answer:k1");
  EXPECT_EQ(query_text("SELECT source_id FROM agent_events e JOIN agent_calls c ON e.seq=c.result_seq"),
            "raw:call-a:answer:k1");
  const auto sent = results_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("approved"), std::string::npos) << sent[0];
}

TEST_F(JournalResultReplacement, AnAnswerAfterTheModelWasSentTheWaitFollowsItAsAMessage) {
  // Publishing the wait and running a turn fixes it in the history, so the later answers cannot
  // take its place.
  ASSERT_TRUE(journal_results_pending_and_publish(run_, {}));
  ASSERT_TRUE(run_chat_turn(run_, "msg-2"));
  const auto before = next_request().messages;

  ASSERT_TRUE(journal_replace_tool_result(run_, "k1", outcome("approved")));
  ASSERT_TRUE(journal_results_pending_and_publish(run_, {}));
  ASSERT_TRUE(journal_replace_tool_result(run_, "k2", outcome("approved again")));
  ASSERT_TRUE(journal_results_pending_and_publish(run_, {}));
  // The wait and the two answers, each with an event of its own.
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events WHERE kind='result'"), 3);

  // What was sent stays as it was; the call keeps one tool result, and the
  // answers come after it as messages naming the call.
  const auto after = next_request().messages;
  ASSERT_EQ(after.size(), before.size() + 2);
  // The old messages must be an unchanged prefix of the new ones.
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
  EXPECT_EQ(results_sent().size(), 1u);
  // The first new message sits at index before.size(), the second at the end, so the answers are
  // checked in the order they were written.
  for (const auto& [message, text] : {std::pair{after[before.size()], "approved"}, {after.back(), "approved again"}}) {
    const auto* answer = std::get_if<model::TextContent>(&message);
    ASSERT_NE(answer, nullptr);
    const json value = json::parse(answer->content);
    EXPECT_EQ(value["callId"], "call-a") << answer->content;
    // The outer "output" holds the whole outcome, and the inner one is the outcome's own field.
    EXPECT_EQ(value["output"]["output"]["text"], text) << answer->content;
  }
  // The next turn's dispatch accepts the history as an extension of the last one.
  EXPECT_TRUE(run_chat_turn(run_, "msg-3"));
}

TEST_F(JournalResultReplacement, WritingAReplacementAgainIsOneEventAndNeverGoesBack) {
  ASSERT_TRUE(journal_replace_tool_result(run_, "k1", outcome("approved")));
  const std::int64_t first = result_seq();
  const std::int64_t events = query_int("SELECT count(*) FROM agent_events");
  // Same key and same content: the existing event is found, so neither the event count nor
  // result_seq changes.
  ASSERT_TRUE(journal_replace_tool_result(run_, "k1", outcome("approved")));
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events"), events);
  EXPECT_EQ(result_seq(), first);

  // The key belongs to the content first written under it; a changed decision needs a new key, as
  // k2 below.
  EXPECT_EQ(error_of(journal_replace_tool_result(run_, "k1", outcome("rejected"))),
            "context.recoverable: event identity already belongs to different immutable content");
  ASSERT_TRUE(journal_replace_tool_result(run_, "k2", outcome("rejected")));
  const std::int64_t second = result_seq();
  EXPECT_GT(second, first);
  // The event of k1 already exists with a lower sequence than that of k2. Repeating it succeeds
  // but must not bring the older answer back.
  ASSERT_TRUE(journal_replace_tool_result(run_, "k1", outcome("approved")));
  EXPECT_EQ(result_seq(), second);

  json stranger = outcome("x");
  stranger["callId"] = "call-z";
  EXPECT_EQ(error_of(journal_replace_tool_result(run_, "k3", stranger)), result_without_call_error);
  // An outcome that names no call is refused in the same way as one that names an unknown call.
  EXPECT_EQ(error_of(journal_replace_tool_result(run_, "k3", json{{"ok", true}})), result_without_call_error);
}

TEST_F(JournalResultReplacement, AnEventLeftWithoutItsMoveIsTakenUpByTheRetry) {
  // What a writer cut off between the append and the move would have left.
  const std::int64_t waiting = result_seq();
  // Uses the identity and the content a replacement with k1 would write; with other content the
  // retry would be refused as an identity conflict.
  ASSERT_TRUE(append("conv-1", "raw:call-a:answer:k1", "tool_outcome", journal_json_text(outcome("approved"))));
  EXPECT_EQ(result_seq(), waiting);
  // The wait itself was never published, so the next request holds no result for the call.
  EXPECT_EQ(results_sent().size(), 0u);
  // A failing operation keeps neither the event nor the move.
  auto failed = write([](db::Transaction& tx) -> std::expected<void, std::string> {
    // The append works inside the transaction, and the error returned afterwards is what undoes
    // it.
    if (auto seq = journal_append_event(tx, "conv-1", "raw:call-a:answer:k9", "tool_outcome", "{}"); !seq)
      return std::unexpected(seq.error());
    return std::unexpected(std::string("cut off"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events WHERE source_id='raw:call-a:answer:k9'"), 0);

  const std::int64_t events = query_int("SELECT count(*) FROM agent_events");
  ASSERT_TRUE(journal_replace_tool_result(run_, "k1", outcome("approved")));
  // The retry adopts the event already there and only moves the call to it.
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events"), events);
  EXPECT_GT(result_seq(), waiting);
  ASSERT_TRUE(journal_results_pending_and_publish(run_, {}));
  ASSERT_EQ(results_sent().size(), 1u);
}

TEST_F(JournalResultReplacement, TheSessionStillExportsReplaysAndReopens) {
  ASSERT_TRUE(journal_results_pending_and_publish(run_, {}));
  ASSERT_TRUE(journal_replace_tool_result(run_, "k1", outcome("approved")));
  ASSERT_TRUE(journal_results_pending_and_publish(run_, {}));

  auto exported = read([](db::Transaction& tx) { return journal_export_session_rows(tx, "conv-1"); });
  ASSERT_TRUE(exported.has_value()) << exported.error();
  // Each exported payload must still hash to the value exported beside it, and no row may carry
  // the mismatch mark.
  for (const auto& event : (*exported)["agent_events"]) {
    EXPECT_FALSE(event.contains(export_checksum_mismatch_key)) << event.dump();
    EXPECT_EQ(journal_event_hash(event["payload"].get<std::string>()), event["payload_hash"]);
  }
  auto replayed = read([](db::Transaction& tx) { return journal_replay_events(tx, "conv-1", 1); });
  ASSERT_TRUE(replayed.has_value()) << replayed.error();

  // Opening the database again (with its repair pass) leaves the journal as it was.
  const std::string before = query_text("SELECT group_concat(seq || source_id, ',') FROM agent_events");
  // The old storage is shut down before the same file is opened a second time.
  ASSERT_TRUE(db::shutdown_storage(*handle_));
  auto reopened = db::open_database(folder_ / "app.sqlite");
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  handle_ = *reopened;
  EXPECT_EQ(query_text("SELECT group_concat(seq || source_id, ',') FROM agent_events"), before);
  // The run holds a handle of its own, so replacing the fixture's handle is not enough; without
  // this line the turn below would use the one that was shut down.
  run_.db = handle();
  ASSERT_TRUE(run_chat_turn(run_, "msg-2"));
  const auto messages = next_request().messages;
  // No turn ran between publishing the wait and replacing it, yet the wait stays as the tool
  // result and the answer comes as text. Publication is what decides, not dispatch.
  EXPECT_EQ(results_sent().size(), 1u);
  EXPECT_EQ(std::ranges::count_if(messages,
                                  [](const model::Content& message) {
                                    const auto* text = std::get_if<model::TextContent>(&message);
                                    return text && text->content.find("approved") != std::string::npos;
                                  }),
            1);
}

}  // namespace
}  // namespace morvane::journal::result_replacement_test
