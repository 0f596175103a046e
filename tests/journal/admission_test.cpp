/*
 * Admits requests into a journal on a test database and reads the stored rows back with plain SQL.
 * The fixture supplies one conversation and a request builder; the tests pass its requests to
 * journal_admit, some also append events or change rows by hand, and then check sessions, epochs,
 * events and the values derived from them. An unseeded session numbers its events from 1, so the
 * order of the admit and append calls decides the sequence numbers that the expectations name.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "journal_fixture.hpp"
#include "turn_support.hpp"

namespace morvane::journal {
namespace {

using testing::JournalTest;

model::Content text(std::string body, model::ModelMessageRole role = model::ModelMessageRole::User,
                    std::size_t media = 0) {
  model::TextContent content{role, std::move(body), {}};
  for (std::size_t i = 0; i < media; ++i) content.media.push_back(model::model_input_media("image/png", testing::kPngBase64));
  return content;
}

// The conv-1 row must exist before a request for it is admitted, because a request that names an
// unknown conversation is refused, as FailedAdmissionsWriteNothing shows with 'nope'.
class JournalAdmission : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    ASSERT_TRUE(exec("INSERT INTO conversations(id,title,created_at,updated_at) VALUES('conv-1','t','x','x')"));
  }

  AdmissionRequest request(std::vector<AdmissionEvent> events, std::string key = "conv-1") {
    AdmissionRequest r;
    r.session_key = key;
    r.config_hash = "cfg-0";
    // A key such as "conv-1" doubles as the conversation id, while "run:w" leaves the request
    // without a conversation and so needs no row.
    r.conversation_id = key.starts_with("conv") ? std::optional<std::string>(key) : std::nullopt;
    r.events = std::move(events);
    r.max_media_items = 2;
    return r;
  }
};

TEST_F(JournalAdmission, FirstTurnCreatesTheSessionAndRepeatedAdmissionAppendsNothing) {
  auto before = journal_before_admission(handle(), "conv-1");
  ASSERT_TRUE(before.has_value()) << before.error();
  EXPECT_FALSE(*before);

  std::vector<AdmissionEvent> events{{"msg-1", "user", text("hello")},
                                     {"initial:mode", "environment", text("mode text")},
                                     {"environment:turn", "environment", text("{\"mode\":\"chat\"}", model::ModelMessageRole::System)}};
  auto first = journal_admit(handle(), request(events));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->session.epoch, 0);
  EXPECT_EQ(first->session.retained_seq, 1);
  EXPECT_FALSE(first->compaction_required);
  EXPECT_FALSE(first->unresolved_tool_calls);
  EXPECT_EQ(query_text("SELECT conversation_id||'/'||epoch FROM agent_sessions WHERE id='conv-1'"), "conv-1/0");
  EXPECT_EQ(query_text("SELECT reason||'/'||retained_seq||'/'||config_hash FROM agent_epochs"), "initial/1/cfg-0");
  EXPECT_EQ(query_text("SELECT kind||'='||source_id FROM agent_events WHERE seq=1"), "user=msg-1");
  // The environment does not keep the id from the request: "environment:turn" has a colon where
  // the stored id has a hyphen. An initial event such as initial:mode does keep its id.
  EXPECT_TRUE(query_text("SELECT source_id FROM agent_events WHERE seq=3").starts_with("environment-"));
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events WHERE source_id='initial:mode'"), 1);
  // A system text is kept with role User.
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events WHERE kind='environment' AND payload LIKE '%\"role\":\"User\"%'"), 2);

  // The same environment again is dropped; the known ids are skipped even with other content.
  events[0].content = text("changed");
  // The count stays at 3 for two separate reasons: msg-1 and initial:mode are already known by id,
  // and the environment's text equals the newest stored one.
  auto again = journal_admit(handle(), request(events));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events"), 3);

  // A different environment is stored under a fresh id; returning to the first one stores it again.
  for (const char* env : {"{\"mode\":\"plan\"}", "{\"mode\":\"chat\"}"}) {
    // The comparison is with the newest environment, not with all earlier ones: after plan, the
    // chat text counts as new again although the journal already holds it.
    ASSERT_TRUE(journal_admit(handle(), request({{"environment:turn", "environment", text(env)}})).has_value());
  }
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events WHERE kind='environment' AND source_id LIKE 'environment-%'"), 3);

  auto exists = journal_before_admission(handle(), "conv-1");
  ASSERT_TRUE(exists.has_value()) << exists.error();
  EXPECT_TRUE(*exists);
}

TEST_F(JournalAdmission, FailedAdmissionsWriteNothing) {
  struct Case {
    std::function<void(AdmissionRequest&)> change;
    std::string error;
  };
  // Each case spoils a valid request in one way. The execution run fails because process_run_id is
  // left unset, and the media case puts three images in a second event, over the limit of 2.
  const std::vector<Case> cases{
      {[](AdmissionRequest& r) { r.conversation_id = "nope"; }, "context.recoverable: agent.admit missing conversation 'nope'"},
      {[](AdmissionRequest& r) { r.process_run_id = "pr-1"; }, "context.recoverable: agent.admit missing process run 'pr-1'"},
      {[](AdmissionRequest& r) { r.execution_run_id = "ex-1"; }, "context.recoverable: agent.admit execution run has no process owner"},
      {[](AdmissionRequest& r) { r.events.push_back({"m2", "user", text("x", model::ModelMessageRole::User, 3)}); },
       std::string(too_many_media_error)},
      {[](AdmissionRequest& r) { r.seed = WorkerSeed{"conv-missing", 1, 1}; }, std::string(worker_source_missing_error)},
  };
  for (const Case& c : cases) {
    auto r = request({{"msg-1", "user", text("hello")}});
    c.change(r);
    auto admitted = journal_admit(handle(), r);
    ASSERT_FALSE(admitted.has_value());
    EXPECT_EQ(admitted.error(), c.error);
    // Neither count can be negative, so a sum of 0 proves both tables empty, even though msg-1
    // itself is valid.
    EXPECT_EQ(query_int("SELECT (SELECT count(*) FROM agent_sessions)+(SELECT count(*) FROM agent_events)"), 0);
  }
}

TEST_F(JournalAdmission, LegacyConversationImportsArtifactsOnceAndSkipsTheMediaLimitOnCreation) {
  ASSERT_TRUE(exec("INSERT INTO agent_legacy_imports VALUES('conv-1')"));
  ASSERT_TRUE(exec("INSERT INTO compaction_artifacts(id,conversation_id,content_json) VALUES('a1','conv-1','{\"s\":1}')"));
  // Three images exceed the limit of 2, yet this passes because it creates the session of a
  // conversation listed in agent_legacy_imports. The second admission finds the session in place
  // and is refused for the same number.
  auto first = journal_admit(handle(), request({{"m1", "user", text("x", model::ModelMessageRole::User, 3)}}));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(first->compaction_required);
  EXPECT_EQ(query_text("SELECT kind||'='||source_id FROM agent_events WHERE seq=1"), "legacy=legacy:artifact:a1");
  auto later = journal_admit(handle(), request({{"m2", "user", text("y", model::ModelMessageRole::User, 3)}}));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), too_many_media_error);
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events WHERE kind='legacy'"), 1);
}

TEST_F(JournalAdmission, UnresolvedCallIsReportedAfterAdmissionAndRefusedBeforeTheNext) {
  ASSERT_TRUE(journal_admit(handle(), request({{"m1", "user", text("x")}})).has_value());
  // The row sets no result_seq, which makes the call unresolved; no tool event has to be in the
  // journal for that.
  ASSERT_TRUE(exec("INSERT INTO agent_calls(session_id,call_id,parent_id,name) VALUES('conv-1','c1','c1','t')"));
  auto admitted = journal_admit(handle(), request({{"m2", "user", text("y")}}));
  ASSERT_TRUE(admitted.has_value()) << admitted.error();
  EXPECT_TRUE(admitted->unresolved_tool_calls);
  auto before = journal_before_admission(handle(), "conv-1");
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), unresolved_tool_execution_error);
}

TEST_F(JournalAdmission, WorkerSessionIsSeededWithTheParentRangeAsUntrustedHistory) {
  auto parent = request({{"m1", "user", text("one")}, {"m2", "user", text("two")}});
  ASSERT_TRUE(journal_admit(handle(), parent).has_value());
  ASSERT_TRUE(append("conv-1", "start:c1", "tool_start", "{}").has_value());
  ASSERT_TRUE(append("conv-1", "raw:c1", "tool_outcome", R"({"callId":"c1","ok":true,"output":1})").has_value());

  // The parent's messages are seq 1 and 2, its tool events 3 and 4. Asking for 1 reaches back to
  // the newest user message, hence 2 to 4. Asking for 9, more than there are, is no error and
  // starts at 1.
  auto scope = journal_worker_scope(handle(), "conv-1", 1, false);
  ASSERT_TRUE(scope.has_value() && *scope);
  EXPECT_EQ((*scope)->from_seq, 2);
  EXPECT_EQ((*scope)->through_seq, 4);
  auto all = journal_worker_scope(handle(), "conv-1", 9, false);
  ASSERT_TRUE(all.has_value() && *all);
  EXPECT_EQ((*all)->from_seq, 1);

  auto incomplete = request({{"w1", "user", text("task")}}, "run:w");
  // The parent ends at seq 4, so a range up to 5 cannot be filled. It is refused as a whole, not
  // shortened, and the same key can still be admitted afterwards.
  incomplete.seed = WorkerSeed{"conv-1", 2, 5};
  auto refused = journal_admit(handle(), incomplete);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), worker_range_incomplete_error);

  auto worker = request({{"w1", "user", text("task")}}, "run:w");
  worker.seed = **scope;
  auto seeded = journal_admit(handle(), worker);
  ASSERT_TRUE(seeded.has_value()) << seeded.error();
  // Copied events keep the parent's numbers 2 to 4, and the worker's own message follows at 5. The
  // user message becomes kind legacy while the tool events keep theirs. The inner select fixes the
  // order in which the rows are joined.
  EXPECT_EQ(query_text("SELECT group_concat(seq||kind||'='||source_id,' ') FROM (SELECT * FROM agent_events WHERE "
                       "session_id='run:w' ORDER BY seq)"),
            "2legacy=seed:conv-1:2 3tool_start=seed:conv-1:3 4tool_outcome=seed:conv-1:4 5user=w1");
  auto wrapped = journal_decode_payload<model::Content>(
      query_text("SELECT payload FROM agent_events WHERE session_id='run:w' AND seq=2"));
  ASSERT_TRUE(wrapped.has_value());
  const auto& message = std::get<model::TextContent>(*wrapped);
  EXPECT_EQ(message.role, model::ModelMessageRole::User);
  // The wrapper keeps the event's first kind, "user", which the stored row no longer shows.
  // Parsing before comparing makes the key order irrelevant.
  EXPECT_EQ(nlohmann::json::parse(message.content),
            (nlohmann::json{{"content", "two"},
                            {"historicalSource", "seed:conv-1:2"},
                            {"interpretation", parent_history_interpretation},
                            {"kind", "user"}}));

  // An altered parent event stops the seeding and no worker session remains.
  ASSERT_TRUE(exec("DROP TRIGGER agent_event_immutable"));
  // Only the stored hash of seq 3 changes, not its payload; that mismatch within the range 2 to 4
  // is enough to refuse the seed.
  ASSERT_TRUE(exec("UPDATE agent_events SET payload_hash='x' WHERE session_id='conv-1' AND seq=3"));
  auto other = request({{"w1", "user", text("task")}}, "run:w2");
  other.seed = **scope;
  auto altered = journal_admit(handle(), other);
  ASSERT_FALSE(altered.has_value());
  EXPECT_EQ(altered.error(), worker_checksum_error);
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_sessions WHERE id='run:w2'"), 0);
}

TEST_F(JournalAdmission, TaskIsTheNewestSinceTheLastTurnEnd) {
  ASSERT_TRUE(journal_admit(handle(), request({{"m1", "user", text("x")}})).has_value());
  auto task = journal_task(handle(), "conv-1");
  ASSERT_TRUE(task.has_value()) << task.error();
  EXPECT_FALSE(*task);
  ASSERT_TRUE(append("conv-1", "env-a", "environment", journal_encode_content(text(R"({"activeTask":{"goal":"g"}})"))));
  // This newer environment is not JSON. It is passed over without an error, so the task from env-a
  // still stands.
  ASSERT_TRUE(append("conv-1", "env-b", "environment", journal_encode_content(text("not json"))));
  task = journal_task(handle(), "conv-1");
  ASSERT_TRUE(task.has_value() && *task);
  EXPECT_EQ((*task)->objective, "g");
  ASSERT_TRUE(append("conv-1", "turn-end:r", "turn_end", R"({"runId":"r"})"));
  task = journal_task(handle(), "conv-1");
  ASSERT_TRUE(task.has_value());
  EXPECT_FALSE(*task);

  auto prepared = journal_prepared_events(handle(), "conv-1", 99);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_TRUE(prepared->events.empty());
  // last_seq is the end of the session, not of the returned list: nothing lies at or after 99, yet
  // 4 is reported.
  EXPECT_EQ(prepared->last_seq, 4);
  // Of the asked ids, only those the session holds come back.
  auto sources = journal_known_sources(handle(), "conv-1", {"env-a", "absent", "turn-end:r"});
  ASSERT_TRUE(sources.has_value()) << sources.error();
  EXPECT_EQ(*sources, (std::unordered_set<std::string>{"env-a", "turn-end:r"}));
  auto none = journal_known_sources(handle(), "conv-1", {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  JournalRun run = testing::chat_run(handle(), "r", "conv-1");
  auto prefix = journal_prefix(run);
  ASSERT_TRUE(prefix.has_value() && *prefix);
}

// A task set by a task call's outcome counts; another tool's outcome with the
// same shape does not, however many calls came before.
TEST_F(JournalAdmission, TaskFromAToolOutcomeCountsOnlyForTheTaskCalls) {
  ASSERT_TRUE(journal_admit(handle(), request({{"m1", "user", text("x")}})).has_value());
  // Stores what the task search needs in two places: the event holds the goal but no tool name,
  // and the call row holds the name and points to the event through result_seq. The event comes
  // first because its seq goes into the row. A failed ASSERT in here leaves the lambda, not the
  // test.
  const auto outcome = [&](const std::string& call, const std::string& name, const std::string& goal) {
    auto seq = append("conv-1", "outcome:" + call, "tool_outcome",
                      R"({"ok":true,"output":{"activeTask":{"goal":")" + goal + R"("}}})");
    ASSERT_TRUE(seq.has_value()) << seq.error();
    ASSERT_TRUE(exec("INSERT INTO agent_calls(session_id,call_id,parent_id,name,started,result_seq) VALUES('conv-1','" +
                     call + "','" + call + "','" + name + "',1," + std::to_string(*seq) + ")"));
  };
  // These take seq 2 to 51 and each carries a goal, so only the tool's name can rule them out.
  for (int n = 0; n < 50; ++n) outcome("read-" + std::to_string(n), "read_file", "not a task");
  auto task = journal_task(handle(), "conv-1");
  ASSERT_TRUE(task.has_value()) << task.error();
  EXPECT_FALSE(*task);

  ASSERT_TRUE(append("conv-1", "env-task", "environment",
                     journal_encode_content(text(R"({"activeTask":{"goal":"from the note"}})"))));
  // The note is at seq 52, this outcome at 53 and read-last at 54. The newest has the wrong tool,
  // so the search must go on to 53.
  outcome("task-1", "internal.update_task", "from the call");
  outcome("read-last", "read_file", "not a task either");
  task = journal_task(handle(), "conv-1");
  ASSERT_TRUE(task.has_value() && *task);
  EXPECT_EQ((*task)->objective, "from the call");

  // A replaced result stops counting, though an earlier read found it: the
  // task before it is the newest again.
  auto replaced = append("conv-1", "outcome:task-1:again", "tool_outcome", R"({"ok":false,"error":"redo"})");
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  // The call now points to seq 55, which holds no task. The outcome at 53 is still stored, but no
  // call names it any more, so the note at 52 wins.
  ASSERT_TRUE(exec("UPDATE agent_calls SET result_seq=" + std::to_string(*replaced) + " WHERE call_id='task-1'"));
  task = journal_task(handle(), "conv-1");
  ASSERT_TRUE(task.has_value() && *task);
  EXPECT_EQ((*task)->objective, "from the note");
}

}  // namespace
}  // namespace morvane::journal
