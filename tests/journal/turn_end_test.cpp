/*
 * Drives a chat run through model turns, tool calls and their results, then checks how the journal
 * closes turns and calls and when it stops a run that keeps finding the same thing. The tests act
 * through the journal functions and judge by the rows left in the agent_* tables, where seq gives
 * the order of events. A tool call passes through request, start, result and publication in that
 * order, and progress is judged after publication. Calls that were requested but not started can
 * instead be closed by a rejection, a cancellation or feedback.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/kernel.hpp"
#include "journal/admission.hpp"
#include "journal_fixture.hpp"
#include "turn_support.hpp"

namespace morvane::journal {
namespace {

using testing::chat_run;
using testing::error_of;
using testing::ChatRunJournalTest;
using testing::queued;
using testing::run_chat_turn;
using testing::tool_call;
using testing::user_message;

class JournalTurnEnd : public ChatRunJournalTest {
 protected:
  // One tool cycle: the model asks for the call, it runs, its result is shown.
  void cycle(const std::string& message_id, const std::string& call_id, const nlohmann::json& output) {
    // An empty message id, as the later cycles pass, continues the current task, while a new id
    // such as "msg-2" begins another. Callers use a fresh call id for each cycle, because a call
    // that already has its result cannot be started again.
    ASSERT_TRUE(run_chat_turn(run_, message_id, {tool_call(call_id)}));
    ASSERT_TRUE(journal_tool_start(run_, call_id, "read_file", std::nullopt));
    ASSERT_TRUE(journal_tool_result(run_, {{"callId", call_id}, {"ok", true}, {"output", output}}));
    ASSERT_TRUE(journal_results_pending_and_publish(run_, {}));
  }

  // Takes the environment event with the highest seq, so a test must call this before anything
  // else adds one. A payload that does not decode fails the expectation and gives an empty string,
  // but one holding content other than text makes std::get throw.
  std::string latest_environment_text() {
    auto content = journal_decode_payload<model::Content>(
        query_text("SELECT payload FROM agent_events WHERE kind='environment' ORDER BY seq DESC LIMIT 1"));
    EXPECT_TRUE(content.has_value());
    return content ? std::get<model::TextContent>(*content).content : "";
  }

};

TEST_F(JournalTurnEnd, FirstChatTurnLeavesTheWholeRecord) {
  AdmissionRequest request;
  request.session_key = journal_session_key(run_);
  request.conversation_id = "conv-1";
  request.config_hash = "cfg";
  request.max_media_items = 8;
  request.events = {{"initial:mode", "environment", user_message("Chat mode.")}};
  ASSERT_TRUE(journal_admit(handle(), request));
  ASSERT_TRUE(run_chat_turn(run_, "msg-1"));
  ASSERT_TRUE(journal_turn_end(run_));
  // The second call must succeed without adding anything: the list of events below holds a single
  // turn_end, whose source id is built from the run id.
  ASSERT_TRUE(journal_turn_end(run_));

  EXPECT_EQ(query_text("SELECT id||'/'||epoch FROM agent_sessions"), "conv-1/0");
  EXPECT_EQ(query_text("SELECT epoch||'/'||reason||'/'||retained_seq FROM agent_epochs"), "0/initial/1");
  // The inner query sorts by seq before group_concat joins the rows, so the expected string also
  // fixes the order of the events.
  EXPECT_EQ(query_text("SELECT group_concat(kind||'='||source_id,' ') FROM (SELECT * FROM agent_events WHERE kind "
                       "IN ('user','turn_end') OR source_id='initial:mode' ORDER BY seq)"),
            "environment=initial:mode user=msg-1 turn_end=turn-end:run-1");
  // seq>1 passes over the initial:mode event admitted first, leaving the environment event that
  // came with the turn.
  EXPECT_TRUE(query_text("SELECT source_id FROM agent_events WHERE kind='environment' AND seq>1").starts_with("environment-"));
  EXPECT_TRUE(query_text("SELECT source_id FROM agent_events WHERE kind='provider'").starts_with("response:request-"));
  EXPECT_EQ(query_text("SELECT payload FROM agent_events WHERE kind='turn_end'"), R"({"runId":"run-1"})");
  EXPECT_EQ(query_text("SELECT group_concat(status) FROM agent_requests"), "completed");

  // A run that never admitted a turn closes nothing.
  EXPECT_TRUE(journal_turn_end(chat_run(handle(), "run-9", std::nullopt)));
  // Feedback without a conversation is accepted in the same way, and the count below shows that
  // neither call created a session.
  EXPECT_TRUE(journal_feedback(chat_run(handle(), "run-9", std::nullopt), "s", "e"));
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_sessions"), 1);
}

TEST_F(JournalTurnEnd, RejectionClosesUnstartedCallsAfterTheDecisionEvent) {
  ASSERT_TRUE(run_chat_turn(run_, "msg-1", {tool_call("c1"), tool_call("c2", "write_file")}));
  const std::vector<records::QueuedToolCall> planned{queued("read_file", "c1"), queued("write_file", "c2")};
  ASSERT_TRUE(journal_plan_calls(run_, planned));
  const auto record = [&](std::string decision) {
    return write([decision](db::Transaction& tx) { return journal_record_approval_environment(tx, "conv-1", decision); });
  };
  ASSERT_TRUE(record("approved"));
  // The decision is matched by exact case: "Rejected" is recorded like "approved" and leaves both
  // calls open. Only the lower-case word two lines further down closes them.
  ASSERT_TRUE(record("Rejected"));
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_calls WHERE result_seq IS NOT NULL"), 0);
  ASSERT_TRUE(record("rejected"));
  EXPECT_EQ(latest_environment_text(), R"({"decision":"rejected","type":"approval_decision"})");
  // Taken after the rejection, so that each call's result can be shown to follow the decision that
  // caused it.
  const auto decision_seq = query_int("SELECT max(seq) FROM agent_events WHERE kind='environment'");
  for (const std::string id : {"c1", "c2"}) {
    EXPECT_EQ(query_text("SELECT payload FROM agent_events WHERE source_id='raw:" + id + "'"),
              R"({"callId":")" + id + R"(","ok":false,"output":{"executed":false,"isError":true,"status":"rejected"}})");
    EXPECT_GT(query_int("SELECT seq FROM agent_events WHERE source_id='raw:" + id + "'"), decision_seq);
    // Closing a call also gives it a presentation_seq, so it does not stay behind as a result
    // still to be shown.
    EXPECT_GT(query_int("SELECT presentation_seq FROM agent_calls WHERE call_id='" + id + "'"), 0);
  }
  // Closed calls are final: never started, never closed twice.
  EXPECT_EQ(error_of(journal_tool_start(run_, "c1", "read_file", std::nullopt)), tool_already_started_error);
  const auto events = query_int("SELECT count(*) FROM agent_events");
  // With no open call left, cancelling succeeds and writes nothing, so repeating it is harmless to
  // the event log.
  ASSERT_TRUE(write([](db::Transaction& tx) { return journal_cancel_unstarted_calls(tx, "conv-1", "rejected"); }));
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events"), events);
  EXPECT_TRUE(run_chat_turn(run_, "msg-2"));
}

TEST_F(JournalTurnEnd, StartedChildKeepsItsParentOpen) {
  ASSERT_TRUE(run_chat_turn(run_, "msg-1", {tool_call("p1"), tool_call("p2")}));
  // p1 gets one started child and one unstarted, p2 gets a single unstarted child. The rows go in
  // directly because started has to differ between children of the same parent.
  ASSERT_TRUE(exec("INSERT INTO agent_calls(session_id,call_id,parent_id,name,started) VALUES"
                   "('conv-1','p1-a','p1','x',1),('conv-1','p1-b','p1','x',0),('conv-1','p2-a','p2','x',0)"));
  ASSERT_TRUE(write([](db::Transaction& tx) { return journal_cancel_unstarted_calls(tx, "conv-1", "stopped"); }));
  // p1-a has started, so it keeps waiting for its real result and holds p1 open with it. The
  // unstarted p1-b is closed even though its parent stays open.
  EXPECT_EQ(query_text("SELECT group_concat(call_id) FROM (SELECT call_id FROM agent_calls WHERE result_seq IS NULL "
                       "ORDER BY call_id)"),
            "p1,p1-a");
  // Among the calls that were closed, p1-b and p2-a have results but no presentation_seq: just the
  // top-level call p2 is marked as shown.
  EXPECT_EQ(query_text("SELECT group_concat(call_id) FROM (SELECT call_id FROM agent_calls WHERE presentation_seq IS "
                       "NOT NULL ORDER BY call_id)"),
            "p2");
}

TEST_F(JournalTurnEnd, FeedbackClosesUnstartedCallsThenTellsTheModel) {
  ASSERT_TRUE(run_chat_turn(run_, "msg-1", {tool_call("c1")}));
  const std::string error = "Tool call actions may include at most 8 call(s) in this run.";
  ASSERT_TRUE(journal_feedback(run_, "normalize_action", error));
  EXPECT_EQ(latest_environment_text(),
            R"({"error":"Tool call actions may include at most 8 call(s) in this run.","stage":"normalize_action","type":"orchestrator_feedback"})");
  // The order is the reverse of a rejection: here the call's result is written first and the
  // feedback event after it.
  EXPECT_LT(query_int("SELECT seq FROM agent_events WHERE source_id='raw:c1'"),
            query_int("SELECT max(seq) FROM agent_events WHERE kind='environment'"));
  // The whole error text becomes the status of the closed call, where a rejection would put the
  // word "rejected".
  EXPECT_EQ(nlohmann::json::parse(query_text("SELECT payload FROM agent_events WHERE source_id='raw:c1'"))["output"]["status"],
            error);
  // The same stage and error are not merged with the earlier ones: each feedback call leaves its
  // own event.
  ASSERT_TRUE(journal_feedback(run_, "normalize_action", error));
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events WHERE source_id LIKE 'feedback-%'"), 2);
}

TEST_F(JournalTurnEnd, RepeatedReadCyclesGetFeedbackAndThenStopTheRun) {
  const nlohmann::json same{{"text", "same content"}};
  cycle("msg-1", "c1", same);
  ASSERT_TRUE(journal_progress(run_));  // new evidence
  // The output equals that of c1, so turn 2 brings the stagnant count to 1 and turn 3 to 2, which
  // is where the first feedback is due.
  for (int turn = 2; turn <= 3; ++turn) {
    cycle("", "c" + std::to_string(turn), same);
    ASSERT_TRUE(journal_progress(run_));
  }
  EXPECT_EQ(latest_environment_text(),
            R"({"message":"The last two tool iterations repeated existing evidence. Use the accumulated results and address an unresolved item; do not repeat the same exploration.","type":"progress_feedback"})");
  // "through" is the newest result_seq already judged. It lets the next call to journal_progress
  // tell whether any result has arrived since.
  EXPECT_TRUE(query_text("SELECT payload FROM agent_events WHERE kind='progress' ORDER BY seq DESC LIMIT 1")
                  .starts_with(R"({"task_seq":1,"through":)" +
                               std::to_string(query_int("SELECT max(result_seq) FROM agent_calls")) +
                               R"(,"stagnant":2,"seen":[")"));
  // A turn without new results keeps the count and writes nothing.
  const auto events = query_int("SELECT count(*) FROM agent_events");
  ASSERT_TRUE(journal_progress(run_));
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events"), events);

  // Turns 4 and 5 raise the count to 3 and 4, and at 4 the second, stronger feedback is written.
  for (int turn = 4; turn <= 5; ++turn) {
    cycle("", "c" + std::to_string(turn), same);
    ASSERT_TRUE(journal_progress(run_));
  }
  EXPECT_TRUE(latest_environment_text().find("Four tool iterations produced no new evidence.") != std::string::npos);
  // The sixth cycle is the fifth without new evidence, which passes the limit.
  cycle("", "c6", same);
  EXPECT_EQ(error_of(journal_progress(run_)), progress_exceeded_error);
  // Asking again without a new result still refuses, so a retry does not get a stopped run moving.
  EXPECT_EQ(error_of(journal_progress(run_)), progress_exceeded_error);

  // A new user request starts a new task.
  cycle("msg-2", "c7", same);
  // The content is the same as before, yet the run may go on, because the count that stopped it
  // belonged to the task of msg-1.
  EXPECT_TRUE(journal_progress(run_));
}

// An admission asked to judge the tool cycle does so in its own write: the
// same judgement as "agent.progress", and none while a call is unresolved.
TEST_F(JournalTurnEnd, AnAdmissionJudgesTheToolCycleInItsOwnWrite) {
  // Sends one environment event and, through judge_progress, the effects of the run's tools, which
  // ask the admission to judge the cycle just finished. The outcome arrives as flags in the
  // result, so an admission that finds the limit passed still succeeds.
  auto admit_judged = [&]() -> std::expected<AdmissionResult, std::string> {
    AdmissionRequest request;
    request.session_key = journal_session_key(run_);
    request.config_hash = "cfg";
    request.conversation_id = journal_session_id(run_);
    request.max_media_items = 8;
    request.events.push_back({"environment:judged", "environment", user_message(R"({"type":"environment"})")});
    request.judge_progress = journal_tool_effects(run_);
    return journal_admit(*run_.db, request);
  };
  auto kernel = db::kernel_handle(handle());
  ASSERT_TRUE(kernel.has_value());
  const nlohmann::json same{{"text", "same content"}};
  for (int turn = 1; turn <= 6; ++turn) {
    cycle(turn == 1 ? "msg-1" : "", "c" + std::to_string(turn), same);
    const auto judgements = query_int("SELECT count(*) FROM agent_events WHERE kind='progress'");
    // Read after the cycle and directly before the admission, so the difference counts the
    // admission's writes alone. Exactly one more means that the events and the judgement went in
    // together.
    const std::uint64_t writes = db::kernel_stats(**kernel).writes;
    auto admitted = admit_judged();
    ASSERT_TRUE(admitted.has_value()) << admitted.error();
    EXPECT_EQ(db::kernel_stats(**kernel).writes, writes + 1);
    EXPECT_EQ(query_int("SELECT count(*) FROM agent_events WHERE kind='progress'"), judgements + 1) << turn;
    // Five cycles without new evidence after the first stop the run.
    EXPECT_EQ(admitted->progress_exceeded, turn == 6) << turn;
  }

  ASSERT_TRUE(run_chat_turn(run_, "msg-2", {tool_call("open")}));
  // The call is started but gets no result, which leaves the cycle unfinished.
  ASSERT_TRUE(journal_tool_start(run_, "open", "read_file", std::nullopt));
  const auto judgements = query_int("SELECT count(*) FROM agent_events WHERE kind='progress'");
  auto unresolved = admit_judged();
  ASSERT_TRUE(unresolved.has_value()) << unresolved.error();
  // An unresolved call is reported as a flag and not as an error, and the unchanged count of
  // progress events shows that no judgement was made.
  EXPECT_TRUE(unresolved->unresolved_tool_calls);
  EXPECT_FALSE(unresolved->progress_exceeded);
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events WHERE kind='progress'"), judgements);
}

TEST_F(JournalTurnEnd, WriteToolsAlwaysBringEvidenceAndNeutralToolsNever) {
  // Marks write_file as having the effect "write". This must be in place before the cycles, since
  // the judgement depends on the effect of the tool.
  run_.tools = std::make_shared<const JournalTools>(JournalTools{{{"write_file", "write"}}, {}});
  cycle("msg-1", "c1", 1);
  ASSERT_TRUE(journal_progress(run_));
  // The output "done" is the same three times. Judged as reads, w2 would be new, w3 would count 1
  // and w4 would count 2 and draw feedback, so the loop is just long enough to show the
  // difference.
  for (int turn = 2; turn <= 4; ++turn) {
    ASSERT_TRUE(run_chat_turn(run_, "", {tool_call("w" + std::to_string(turn), "write_file")}));
    const std::string id = "w" + std::to_string(turn);
    ASSERT_TRUE(journal_tool_start(run_, id, "write_file", std::nullopt));
    ASSERT_TRUE(journal_tool_result(run_, {{"callId", id}, {"ok", true}, {"output", "done"}}));
    ASSERT_TRUE(journal_results_pending_and_publish(run_, {}));
    ASSERT_TRUE(journal_progress(run_));
  }
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events WHERE source_id LIKE 'progress-feedback-%'"), 0);
  // The newest judgement is parsed to confirm that the count itself stayed at zero, beyond the
  // absence of feedback.
  auto stored = records::parse_progress_payload(
      query_text("SELECT payload FROM agent_events WHERE kind='progress' ORDER BY seq DESC LIMIT 1"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->stagnant, 0u);
}

}  // namespace
}  // namespace morvane::journal
