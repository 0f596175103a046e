/*
 * Drives the journal's write calls for one chat run and reads the rows back with SQL, so a refusal
 * is checked by its error and by what it left in the tables. A dispatch opens a request, a
 * response closes it and records its tool calls, and a call then goes through plan, start and
 * result. These steps share the session conv-1 and depend on their order: a response needs a
 * pending request, and a result needs a recorded call. The last tests count kernel writes to show
 * which changes share a commit.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/kernel.hpp"
#include "journal_fixture.hpp"
#include "turn_support.hpp"

namespace morvane::journal {
namespace {

using testing::JournalTest;
using testing::run_chat_turn;
using testing::tool_call;
using testing::error_of;
using testing::chat_run;
using testing::queued;

// Holds one conversation with one running run. The ids inserted here must stay equal to those in
// next_dispatch, which addresses the same session and run by literal text.
class JournalTurn : public JournalTest {
 protected:
  // The base class goes first because exec and handle() come from it. ASSERT_TRUE leaves SetUp at
  // the first failed insert, so run_ is assigned once both rows exist.
  void SetUp() override {
    JournalTest::SetUp();
    ASSERT_TRUE(exec("INSERT INTO conversations(id,title,created_at,updated_at) VALUES('conv-1','t','x','x')"));
    ASSERT_TRUE(exec("INSERT INTO execution_runs(id,conversation_id,status,started_at) VALUES('run-1','conv-1','running','x')"));
    run_ = chat_run(handle(), "run-1", "conv-1");
  }

  // Builds a dispatch that agrees with the session as it stands now, so a test can alter one field
  // and know which one caused the refusal. The epoch keeps its default value.
  ProviderDispatch next_dispatch(std::vector<nlohmann::json> history) {
    ProviderDispatch d;
    d.session_key = "conv-1";
    d.run_id = "run-1";
    // next_seq is the number the next event will get, so the last one written is one less: with
    // next_seq at 3, the history runs through 2. It is read afresh for each dispatch because
    // events move it on.
    d.through_seq = query_int("SELECT next_seq-1 FROM agent_sessions WHERE id='conv-1'");
    d.prefix_hash = "prefix";
    d.history = journal_history_text(history);
    return d;
  }

  JournalRun run_;
};

TEST_F(JournalTurn, ChatTurnRecordsRequestResponseAndBudget) {
  auto turn = run_chat_turn(run_, "msg-1");
  ASSERT_TRUE(turn.has_value()) << turn.error();
  EXPECT_EQ(query_text("SELECT status FROM agent_requests"), "completed");
  const std::string request_id = query_text("SELECT id FROM agent_requests");
  EXPECT_TRUE(request_id.starts_with("request-")) << request_id;
  // The provider event is keyed by the request it answers, so the link between the two can be
  // rebuilt from the request id alone.
  EXPECT_EQ(query_text("SELECT kind FROM agent_events WHERE source_id='response:" + request_id + "'"), "provider");
  auto state = nlohmann::json::parse(query_text("SELECT runtime_state_json FROM conversations"));
  EXPECT_EQ(state["contextBudget"]["usedTokens"], 100);
  EXPECT_EQ(state["contextBudget"]["estimatedTokens"], 90);
  EXPECT_TRUE(state["contextBudget"]["countedTokens"].is_null());
  EXPECT_TRUE(state.contains("hiddenTranscriptMessages"));

  // A second response for the same turn has no request to close.
  auto again = journal_response(run_, model::ModelTurnResponse{});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), no_dispatched_request_error);
}

TEST_F(JournalTurn, DispatchKeepsTheExposedPrefixAppendOnly) {
  ASSERT_TRUE(run_chat_turn(run_, "msg-1"));
  // The history is rebuilt as the integers 1 to the recorded count, which has to match what
  // run_chat_turn sent. If its history changes, the accepted dispatches below would be refused as
  // edits of the prefix.
  const auto sent = query_int("SELECT history_count FROM agent_requests");
  std::vector<nlohmann::json> history;
  for (std::int64_t i = 1; i <= sent; ++i) history.push_back(i);

  // One refused dispatch: edit alters the history before the dispatch is built from it, change
  // alters the finished dispatch, and error is the refusal expected.
  struct Case {
    std::function<void(std::vector<nlohmann::json>&)> edit;
    std::function<void(ProviderDispatch&)> change;
    std::string_view error;
  };
  // A generic lambda, so that one no-op converts to both function types of Case.
  const auto same = [](auto&) {};
  // Each case departs from a valid dispatch in one way. A different prefix hash, a shortened
  // history or a rewritten item breaks the exposed prefix; a through_seq or epoch that differs
  // from the session's means the history has changed.
  const std::vector<Case> refused{
      {same, [](ProviderDispatch& d) { d.prefix_hash = "other"; }, exposed_prefix_error},
      {[](std::vector<nlohmann::json>& h) { h.pop_back(); }, same, exposed_prefix_error},
      {[](std::vector<nlohmann::json>& h) { h[0] = "edited"; }, same, exposed_prefix_error},
      {same, [](ProviderDispatch& d) { d.through_seq -= 1; }, history_changed_error},
      {same, [](ProviderDispatch& d) { d.epoch = 1; }, history_changed_error},
  };
  for (const Case& c : refused) {
    // Works on a copy, so one case's edit does not carry over into the next.
    auto edited = history;
    c.edit(edited);
    auto d = next_dispatch(edited);
    c.change(d);
    auto done = journal_dispatch(handle(), d);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), c.error);
  }
  // The five refusals added no row: the one counted is the chat turn's own request.
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_requests"), 1);

  auto grown = history;
  grown.push_back("new");
  ASSERT_TRUE(journal_dispatch(handle(), next_dispatch(grown)));
  // A second request while the first is pending for a running run hits the pending index.
  EXPECT_FALSE(journal_dispatch(handle(), next_dispatch(grown)).has_value());
  // Once the run ended, its pending request is failed by the next dispatch.
  ASSERT_TRUE(exec("UPDATE execution_runs SET status='completed'"));
  ASSERT_TRUE(journal_dispatch(handle(), next_dispatch(grown)));
  // The inner query fixes the order in which group_concat joins the rows. They are the chat turn's
  // request, the one the dispatch after the run's end failed, and that dispatch's own.
  EXPECT_EQ(query_text("SELECT group_concat(status) FROM (SELECT status FROM agent_requests ORDER BY rowid)"),
            "completed,failed,pending");
  // A response of nullopt closes the pending request as failed, without a model turn to record.
  ASSERT_TRUE(journal_response(run_, std::nullopt));
  EXPECT_EQ(query_text("SELECT status FROM agent_requests ORDER BY rowid DESC LIMIT 1"), "failed");
}

// The dispatch goes on hashing from the last request's kept state: a history
// of the same lineage is trusted to extend it, any other is compared, and the
// hash recorded is that of the whole history either way.
TEST_F(JournalTurn, TheKeptHistoryHashGoesOnOnlyForTheSameLineageOrTheSameBytes) {
  ASSERT_TRUE(run_chat_turn(run_, "msg-1"));
  // With the run ended, a dispatch fails the request pending before it. The dispatches below can
  // therefore follow one another without a response in between.
  ASSERT_TRUE(exec("UPDATE execution_runs SET status='completed'"));
  std::vector<nlohmann::json> history;
  for (std::int64_t i = 1; i <= query_int("SELECT history_count FROM agent_requests"); ++i) history.push_back(i);
  constexpr std::uint64_t lineage = 0x38'0000'0001;
  // Sends the items under the given lineage. The expected hash is taken from the whole text before
  // the dispatch, so a hash carried on from kept state has to come out the same as one computed
  // from the start.
  const auto dispatch = [&](std::vector<nlohmann::json> items, std::uint64_t of) {
    auto d = next_dispatch(std::move(items));
    d.history.lineage = of;
    const std::string whole = journal_event_hash(d.history.text());
    auto done = journal_dispatch(handle(), d);
    if (done) EXPECT_EQ(query_text("SELECT history_hash FROM agent_requests ORDER BY rowid DESC LIMIT 1"), whole);
    return done;
  };
  history.push_back("a");
  ASSERT_TRUE(dispatch(history, lineage));
  history.push_back("b");
  ASSERT_TRUE(dispatch(history, lineage));
  // Without the lineage, or with another, the bytes decide.
  auto edited = history;
  // This history is longer than the last one sent, so its length gives nothing away; the changed
  // first item has to be found by comparing.
  edited[0] = "edited";
  edited.push_back("c");
  for (const std::uint64_t other : {std::uint64_t{0}, lineage + 1}) {
    auto done = dispatch(edited, other);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), exposed_prefix_error);
  }
  // The refused dispatches moved nothing on, so the unedited history still extends the last
  // accepted one.
  history.push_back("c");
  ASSERT_TRUE(dispatch(history, 0));
  history.push_back("d");
  ASSERT_TRUE(dispatch(history, lineage + 1));
  history.push_back("e");
  // Repeats the lineage of the dispatch just before it, so the new lineage can now carry the hash
  // on.
  ASSERT_TRUE(dispatch(history, lineage + 1));
  // One request from the chat turn and five for the items a to e; the two refused dispatches add
  // none.
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_requests"), 6);
}

// The response is taken as a whole: c1 has an id, yet it is not recorded either, because the call
// beside it has none. The request stays pending, so it has not been closed by the refused
// response.
TEST_F(JournalTurn, ResponseCallWithoutIdentityRecordsNothing) {
  model::ModelToolCall anonymous = tool_call("x");
  anonymous.call_id.reset();
  auto turn = run_chat_turn(run_, "msg-1", {tool_call("c1"), anonymous});
  ASSERT_FALSE(turn.has_value());
  EXPECT_EQ(turn.error(), call_without_identity_error);
  EXPECT_EQ(query_text("SELECT status FROM agent_requests"), "pending");
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_calls"), 0);
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events WHERE kind='provider'"), 0);
}

TEST_F(JournalTurn, ToolCallMovesFromPlanToStartToResultAtMostOnce) {
  ASSERT_TRUE(run_chat_turn(run_, "msg-1", {tool_call("c1")}));
  EXPECT_EQ(query_text("SELECT name||'|'||run_id||'|'||arguments_json FROM agent_calls"),
            R"(read_file|run-1|{"path":"a.txt"})");

  const records::QueuedToolCall planned = queued("internal.read_file", "c1", {{"path", "a.txt"}});
  // Plans are passed as a span; a single call is viewed in place as a span of length 1.
  ASSERT_TRUE(journal_plan_calls(run_, std::span(&planned, 1)));
  ASSERT_TRUE(journal_plan_calls(run_, std::span(&planned, 1)));  // idempotent
  // The new call c2 stands before the conflicting c1, which was planned with a.txt and now asks
  // for b.txt. That c2 is absent afterwards shows that a refusal undoes the entire list, not just
  // the entry that clashed.
  std::vector<records::QueuedToolCall> changed{queued("internal.other", "c2"), planned};
  changed[1].arguments = {{"path", "b.txt"}};
  auto refused = journal_plan_calls(run_, changed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), execution_identity_taken_error);
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_calls WHERE call_id='c2'"), 0);
  std::vector<records::QueuedToolCall> anonymous{queued("internal.other", std::nullopt)};
  EXPECT_EQ(error_of(journal_plan_calls(run_, anonymous)), planned_without_identity_error);

  // A reference points at a stored result, so asking before the result exists is an error.
  auto early = journal_trace_reference(run_, "c1");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), trace_not_persisted_error);

  ASSERT_TRUE(journal_tool_start(run_, "c1", "internal_read_file", std::nullopt));
  // The payload is compared as exact text: keys are in sorted order, and a missing description is
  // written as null instead of being left out.
  EXPECT_EQ(query_text("SELECT payload FROM agent_events WHERE source_id='start:c1'"),
            R"({"callId":"c1","description":null,"name":"internal_read_file","parentId":"c1"})");
  // Unlike a repeated plan, a repeated start is refused even when it is identical, which is what
  // keeps a call from running twice.
  auto twice = journal_tool_start(run_, "c1", "internal_read_file", std::nullopt);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), tool_already_started_error);
  // Calls without an id would run without the started mark: refused before they run.
  EXPECT_EQ(error_of(journal_tool_start(run_, std::nullopt, "x", std::nullopt)), call_without_identity_error);

  const nlohmann::json outcome{{"callId", "c1"}, {"ok", true}, {"output", "text"}};
  ASSERT_TRUE(journal_tool_result(run_, outcome));
  // The same result may be stored again, but a different one for the same call is refused.
  ASSERT_TRUE(journal_tool_result(run_, outcome));
  EXPECT_FALSE(journal_tool_result(run_, {{"callId", "c1"}, {"ok", false}}).has_value());
  // The id must be present and must be a string: the number 7 is treated like a missing one.
  for (const nlohmann::json& unnamed : {nlohmann::json{{"ok", true}}, nlohmann::json{{"callId", 7}}}) {
    EXPECT_EQ(error_of(journal_tool_result(run_, unnamed)), result_without_call_error);
  }
  // A well-formed id that matches no recorded call gets the same error, and its event is not kept.
  EXPECT_EQ(error_of(journal_tool_result(run_, {{"callId", "ghost"}})), result_without_call_error);
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events WHERE source_id='raw:ghost'"), 0);

  auto reference = journal_trace_reference(run_, "c1");
  // The outer value tells success from error and the inner one whether there is a reference, hence
  // the two dereferences below.
  ASSERT_TRUE(reference.has_value() && *reference);
  EXPECT_EQ(**reference, R"({"agentResult":{"callId":"c1","sessionId":"conv-1"}})");
  // The call row points to its result by the sequence number of the raw event, so the two must
  // agree.
  EXPECT_EQ(query_int("SELECT result_seq FROM agent_calls WHERE call_id='c1'"),
            query_int("SELECT seq FROM agent_events WHERE source_id='raw:c1'"));

  // A session that does not exist journals nothing.
  JournalRun other = chat_run(handle(), "run-2", std::nullopt);
  EXPECT_TRUE(journal_tool_start(other, "c9", "x", std::nullopt));
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_calls WHERE call_id='c9'"), 0);
}

// A start may carry the action's plan: one write for both, the plan first,
// so a plan the journal refuses leaves the call unstarted.
TEST_F(JournalTurn, AStartCarriesThePlanInItsWriteAndARefusedPlanStartsNothing) {
  ASSERT_TRUE(run_chat_turn(run_, "msg-1", {tool_call("c1"), tool_call("c2")}));
  const records::QueuedToolCall first = queued("internal.read_file", "c1", {{"path", "a.txt"}});
  ASSERT_TRUE(journal_plan_calls(run_, std::span(&first, 1)));

  // The plan for c2 would be accepted alone; it is the changed path of c1 that clashes.
  std::vector<records::QueuedToolCall> clashing{queued("internal.read_file", "c2", {{"path", "a.txt"}}), first};
  clashing[1].arguments = {{"path", "b.txt"}};
  EXPECT_EQ(error_of(journal_tool_start(run_, "c2", "read_file", std::nullopt, clashing)),
            execution_identity_taken_error);
  // Joining with NULL gives NULL in SQL, so ifnull is needed to see the started flag while no plan
  // is stored.
  EXPECT_EQ(query_text("SELECT started||'|'||ifnull(execution_tool_id,'none') FROM agent_calls WHERE call_id='c2'"),
            "0|none");
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events WHERE source_id='start:c2'"), 0);

  auto kernel = db::kernel_handle(handle());
  ASSERT_TRUE(kernel.has_value());
  const std::uint64_t writes = db::kernel_stats(**kernel).writes;
  // The path differs from the one in the refused plan. Had that plan left a.txt behind for c2,
  // this one would be refused as a clash.
  const records::QueuedToolCall second = queued("internal.read_file", "c2", {{"path", "b.txt"}});
  ASSERT_TRUE(journal_tool_start(run_, "c2", "read_file", std::nullopt, std::span(&second, 1)));
  // A single added write shows that the plan and the start mark were committed together.
  EXPECT_EQ(db::kernel_stats(**kernel).writes, writes + 1);
  EXPECT_EQ(query_text("SELECT started||'|'||execution_tool_id||'|'||execution_arguments_json FROM agent_calls WHERE "
                       "call_id='c2'"),
            R"(1|internal.read_file|{"path":"b.txt"})");
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events WHERE source_id='start:c2'"), 1);
}

// A caller's write rides in the commit of a call's start mark and of its
// stored result; one that fails is undone alone and the journal's write stays.
TEST_F(JournalTurn, ACallersWriteRidesInTheStartAndResultCommitsAndFailsAlone) {
  ASSERT_TRUE(run_chat_turn(run_, "msg-1", {tool_call("c1"), tool_call("c2")}));
  ASSERT_TRUE(exec("CREATE TABLE rider_marks(mark TEXT)"));
  // Makes a write that inserts a mark and then fails if asked to. Failing after the insert
  // matters: there is something to undo, so a missing mark proves the rollback. The mark is
  // captured by value because the write outlives this call.
  const auto marking = [](std::string mark, bool fails) -> db::RidingWrite {
    return [mark, fails](db::Transaction& tx) -> std::expected<void, std::string> {
      if (auto put = tx.run("INSERT INTO rider_marks(mark) VALUES(?1)", mark); !put) return put;
      if (fails) return std::unexpected(std::string("rider refused"));
      return {};
    };
  };
  auto kernel = db::kernel_handle(handle());
  ASSERT_TRUE(kernel.has_value());
  const std::uint64_t writes = db::kernel_stats(**kernel).writes;
  ASSERT_TRUE(journal_tool_start(run_, "c1", "read_file", std::nullopt, {}, db::Durability::Deferred,
                                 marking("start c1", false)));
  // The start succeeds although its riding write reports an error.
  ASSERT_TRUE(journal_tool_start(run_, "c2", "read_file", std::nullopt, {}, db::Durability::Deferred,
                                 marking("start c2", true)));
  auto stored = journal_tool_result(run_, {{"callId", "c1"}, {"ok", true}, {"output", "text"}},
                                    db::Durability::Deferred, marking("result c1", false));
  ASSERT_TRUE(stored.has_value() && *stored) << (stored ? "none" : stored.error());
  EXPECT_EQ(**stored, journal_trace_reference_text("conv-1", "c1"));
  EXPECT_EQ(**stored, R"({"agentResult":{"callId":"c1","sessionId":"conv-1"}})");
  // Three journal calls make three writes; the riding writes add none of their own.
  EXPECT_EQ(db::kernel_stats(**kernel).writes, writes + 3);
  EXPECT_EQ(query_text("SELECT group_concat(mark,',') FROM rider_marks"), "start c1,result c1");
  // The start of c2 is among the three events, so its failed rider did not take it along.
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events WHERE source_id IN ('start:c1','start:c2','raw:c1')"), 3);

  // Without a session nothing is stored, so nothing rides.
  JournalRun other = chat_run(handle(), "run-2", std::nullopt);
  auto none = journal_tool_result(other, {{"callId", "c9"}, {"ok", true}}, db::Durability::Deferred,
                                  marking("result c9", false));
  // Having no session is a success with an empty reference, not an error.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(query_int("SELECT count(*) FROM rider_marks WHERE mark='result c9'"), 0);
}

}  // namespace
}  // namespace morvane::journal
