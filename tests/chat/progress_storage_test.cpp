/*
 * Checks how run progress is stored and turned into numbered deltas for the page. A delta joins
 * the caller's report with state read from the database, and takes its number from a publisher
 * that counts for each conversation separately. Steps are written on their own or together with a
 * delta and a follow-up in one transaction. Later tests compare combined reads with separate ones,
 * evening out the sequence numbers first, and check that a snapshot cannot slip in between a
 * report's read and its number.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "chat/conversation_reads.hpp"
#include "chat/conversation_service.hpp"
#include "chat/progress_storage.hpp"
#include "chat_db_fixture.hpp"
#include "db/connection.hpp"
#include "utils/json/codec.hpp"

namespace morvane::chat {
namespace {

// Keys of the top-level object in written order (the parser sorts them).
std::vector<std::string> written_keys(const std::string& text) {
  std::vector<std::string> keys;
  // ordered_json keeps the keys as they appear in the text, whereas plain nlohmann::json would
  // return them alphabetically and hide a change of order.
  auto ordered = nlohmann::ordered_json::parse(text);
  for (const auto& item : ordered.items()) keys.push_back(item.key());
  return keys;
}

class ProgressStorageTest : public testing::ChatDbTest {
 protected:
  // GoogleTest builds a new fixture object for each test, so numbering starts again at 1 in every
  // one.
  events::ProgressPublisher progress_ = events::new_progress_publisher(events::EventHub(16, 16, 16));

  // Builds a delta from a fixed report in which only the conversation and run ids vary. The run
  // need not exist: the id is echoed as runId, while the run object is read from the database. The
  // written text is kept in last_text_ because the parsed result no longer has the key order.
  std::expected<nlohmann::json, std::string> delta(const std::string& conversation, const std::string& run = "r") {
    ProgressReport report{conversation, run, "running", "thinking",
                          ProgressEventRecord{"step-1", "thinking", "running", "thinking", std::nullopt, std::nullopt,
                                              "2026-01-01T00:00:00Z"},
                          std::nullopt};
    auto built = build_progress_delta(db(), progress_, report);
    if (!built) return std::unexpected(built.error());
    const std::string text = json::to_json_text(*built);
    last_text_ = text;
    return nlohmann::json::parse(text);
  }

  std::string last_text_;
};

TEST_F(ProgressStorageTest, DeltaKeysAndSequencePerConversation) {
  create("c");
  create("d");
  auto first = delta("c");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(written_keys(last_text_),
            (std::vector<std::string>{"sequence", "conversationId", "runId", "status", "action", "progressEvent",
                                      "conversation", "run", "pendingCapabilityApproval", "pendingSteers", "liveRun",
                                      "latestMessage", "error"}));
  // The report says "running" for run r, but no run is stored, so run is null and the
  // conversation's own status is "completed".
  EXPECT_EQ((*first)["sequence"], 1);
  EXPECT_TRUE((*first)["run"].is_null());
  EXPECT_EQ((*first)["conversation"]["status"], "completed");
  EXPECT_TRUE((*first)["latestMessage"].is_null());
  EXPECT_TRUE((*first)["liveRun"].is_null());
  EXPECT_EQ((*first)["progressEvent"]["id"], "step-1");
  // Numbers go up by one within a conversation and do not depend on the others: c reaches 2 while
  // d begins at 1.
  EXPECT_EQ(delta("c").value()["sequence"], 2);
  EXPECT_EQ(delta("d").value()["sequence"], 1);

  exec("UPDATE conversations SET archived = 1 WHERE id = 'd'");
  auto archived = delta("d");
  ASSERT_FALSE(archived.has_value());
  EXPECT_EQ(archived.error(), "Conversation 'd' was not found");
}

TEST_F(ProgressStorageTest, DeltaReadsLatestRunMessageApprovalAndOldestSteers) {
  create("c");
  add_message("c", "m1", "2026-01-01T00:00:01Z", "user", std::nullopt, "question");
  add_run("c", "r-old", "failed", "2026-01-01T00:00:02Z");
  add_run("c", "r", "running", "2026-01-01T00:00:03Z");
  exec("INSERT INTO execution_pending_approvals (id, run_id, batch_id, call_id, capability_kind, capability_id, "
       "capability_name, effect, approval_payload_json, created_at, updated_at) VALUES ('ap', 'r', 'b', 'c', 'k', "
       "'i', 'n', 'e', '{}', 't', 't')");
  std::string sql = "INSERT INTO pending_chat_steers (id, conversation_id, content, created_at) VALUES ";
  // Every row but the first is preceded by a comma, which makes one INSERT of 150 steers, s000 to
  // s149, all with the same created_at.
  for (int i = 0; i < 150; ++i) sql += fmt::format("{}('s{:03}', 'c', 'x', 't')", i ? "," : "", i);
  exec(sql);

  // The report is about r-old, yet the run object is r, which started a second later: runId
  // follows the report, run follows the database.
  auto value = delta("c", "r-old");
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ((*value)["runId"], "r-old");
  EXPECT_EQ((*value)["run"]["id"], "r");
  EXPECT_EQ((*value)["latestMessage"]["content"], "question");
  EXPECT_TRUE((*value)["pendingCapabilityApproval"].is_null());  // its run is not waiting
  // The list is cut at 100 and keeps the front of the queue, so s000 is present and the last 50
  // are left out.
  ASSERT_EQ((*value)["pendingSteers"].size(), 100u);
  EXPECT_EQ((*value)["pendingSteers"][0]["id"], "s000");

  // The approval row was there all along; it appears in the delta only once its run is waiting.
  exec("UPDATE execution_runs SET status = 'waiting' WHERE id = 'r'");
  EXPECT_EQ(delta("c").value()["pendingCapabilityApproval"]["id"], "ap");
}

TEST_F(ProgressStorageTest, StepEndUpdatesItsStartOrInsertsARowOfItsOwn) {
  create("c");
  add_run("c", "r", "running");
  StepFields start{"orchestrator", "tool_call", "running", "2026-01-01T00:00:01Z", "Read file", "", std::nullopt,
                   "internal", "read_file", "{\n  \"path\": \"a\"\n}", std::nullopt};
  ASSERT_TRUE(record_step_started(db(), "step-a", "r", start).has_value());
  // The end carries a later started_at and no server or tool name. The update must keep the
  // start's values for these and take only the status, the finish time and the output from here.
  StepFields end{"orchestrator", "tool_call", "completed", "2026-09-09T00:00:00Z", "Read file", "done",
                 "2026-01-01T00:00:05Z", std::nullopt, std::nullopt, std::nullopt, "{\"agentResult\":{}}"};
  ASSERT_TRUE(record_step_completed(db(), "step-a", "r", end, false).has_value());
  EXPECT_EQ(text("SELECT status || '|' || started_at || '|' || finished_at || '|' || server_name || '|' || tool_name "
                 "|| '|' || output_json FROM execution_steps WHERE id = 'step-a'"),
            "completed|2026-01-01T00:00:01Z|2026-01-01T00:00:05Z|internal|read_file|{\"agentResult\":{}}");

  // The last argument decides what happens when no row has this id: with true the end is inserted
  // as a row of its own, with false nothing is written, and the call still succeeds.
  ASSERT_TRUE(record_step_completed(db(), "step-b", "r", end, true).has_value());
  ASSERT_TRUE(record_step_completed(db(), "step-gone", "r", end, false).has_value());
  EXPECT_EQ(text("SELECT group_concat(id || '=' || status, ',') FROM execution_steps"),
            "step-a=completed,step-b=completed");
  // A step cannot be started for a run that does not exist.
  EXPECT_FALSE(record_step_started(db(), "step-x", "no-run", start).has_value());
}

// A follow-up goes into the step's transaction after the delta is read:
// the delta shows the state before it, both are stored together, and a
// failing one undoes the step and is the job's error.
TEST_F(ProgressStorageTest, AStepsFollowUpIsWrittenWithItOrUndoesIt) {
  create("c");
  add_run("c", "r", "running");
  StepFields step{"orchestrator", "orchestrator", "completed", "2026-01-01T00:00:01Z", "Thinking", "", std::nullopt,
                  std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  ProgressReport report{"c", "r", "running", "Thinking", std::nullopt, std::nullopt};
  // The follow-up changes the very run the delta describes, so reading the delta after it would
  // show "completed".
  auto finish_run = [](db::Transaction& tx) -> std::expected<void, std::string> {
    return tx.run("UPDATE execution_runs SET status = 'completed' WHERE id = 'r'");
  };
  for (const bool synced : {false, true}) {
    SCOPED_TRACE(synced ? "synced" : "deferred");
    // The previous round's follow-up completed the run, so it is set back; otherwise the second
    // round could not tell the state before from the state after.
    exec("UPDATE execution_runs SET status = 'running'");
    const std::string id = synced ? "step-s" : "step-d";
    auto written = record_step_with_delta(db(), progress_, id, "r", step, false, true, report,
                                          StepFollowUp{.write = finish_run, .synced = synced});
    ASSERT_TRUE(written.has_value()) << written.error();
    // The result has two layers: the expected says whether the write succeeded, the optional
    // inside it whether there is a delta.
    ASSERT_TRUE(written->has_value());
    EXPECT_EQ(json::to_json_value(**written)["run"]["status"], "running");
    EXPECT_EQ(text("SELECT status FROM execution_runs WHERE id = 'r'"), "completed");
    EXPECT_EQ(text("SELECT count(*) FROM execution_steps WHERE id = '" + id + "'"), "1");
  }

  auto refused = record_step_with_delta(
      db(), progress_, "step-x", "r", step, false, true, report,
      StepFollowUp{.write = [](db::Transaction&) -> std::expected<void, std::string> {
                     return std::unexpected(std::string("result refused"));
                   },
                   .synced = true});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "result refused");
  // The step was written in the same transaction as the refused follow-up, so it must be gone as
  // well.
  EXPECT_EQ(text("SELECT count(*) FROM execution_steps WHERE id = 'step-x'"), "0");
}

// The view and delta of one read are those of the view's read and the
// delta's read on their own, after each kind of change either shows.
TEST_F(ProgressStorageTest, TheStateWithItsDeltaIsWhatTheTwoReadsGiveApart) {
  create("c");
  const ProgressReport report{"c", "r", "running", "Planning",
                              ProgressEventRecord{"p-1", "thinking", "running", "Planning", std::nullopt,
                                                  std::nullopt, "2026-01-01T00:00:00Z"},
                              std::nullopt};
  const auto pending_approval =
      "INSERT INTO execution_pending_approvals (id, run_id, batch_id, call_id, capability_kind, capability_id, "
      "capability_name, effect, approval_payload_json, created_at, updated_at) VALUES ('ap', 'r-b', 'b', 'c', 'k', "
      "'i', 'n', 'e', '{}', 't', 't')";
  // More runs of one start than the view lists, the greatest id first: it
  // is the one left out.
  std::string same_start;
  // Multiplying by 5 modulo 21 visits every id from t00 to t20 once, in a mixed order: 20, 4, 9
  // and so on. Neither insertion order nor its reverse therefore matches the order of ids.
  for (int i = 0; i < 21; ++i)
    same_start += fmt::format("{}('t{:02}', 'c', 'm', 'completed', '2026-01-01T00:00:09Z')", i ? "," : "", (20 + i * 5) % 21);
  // The changes build on each other in one database, so each round compares the reads on top of
  // everything added before it.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"nothing yet", [] {}},
      {"a message", [&] { add_message("c", "m1", "2026-01-01T00:00:01Z", "user", std::nullopt, "question"); }},
      {"a hidden message", [&] { add_message("c", "m2", "2026-01-01T00:00:02Z", "assistant", "orchestrator_status"); }},
      {"a run", [&] { add_run("c", "r-b", "running", "2026-01-01T00:00:03Z"); }},
      // Inserted after r-b with the same start and a smaller id.
      {"a tie of starts", [&] { add_run("c", "r-a", "completed", "2026-01-01T00:00:03Z"); }},
      {"a waiting run's approval",
       [&] {
         // The approval shows only while its run is waiting, so the status has to change along
         // with the insert.
         exec("UPDATE execution_runs SET status = 'waiting' WHERE id = 'r-b'");
         exec(pending_approval);
       }},
      {"a steer", [&] { exec("INSERT INTO pending_chat_steers (id, conversation_id, content, created_at) "
                             "VALUES ('s1', 'c', 'x', 't')"); }},
      {"ties past the listed runs",
       [&] { exec("INSERT INTO execution_runs (id, conversation_id, root_message_id, status, started_at) VALUES " +
                  same_start); }},
      {"an answer", [&] { add_message("c", "m3", "2026-01-01T00:00:10Z", "assistant", "orchestrator", "done"); }},
  };
  for (const auto& [change, make] : changes) {
    SCOPED_TRACE(change);
    make();
    auto both = read([&](db::Transaction& tx) { return read_state_with_delta(tx, report, progress_); });
    ASSERT_TRUE(both.has_value()) << both.error();
    auto view = read([](db::Transaction& tx) { return build_conversation_state(tx, "c"); });
    ASSERT_TRUE(view.has_value()) << view.error();
    auto delta = read([&](db::Transaction& tx) { return read_progress_delta(tx, report, progress_); });
    ASSERT_TRUE(delta.has_value()) << delta.error();
    // A budget never measured is measured now, at each read.
    both->view.context_budget.last_measured_at = view->context_budget.last_measured_at;
    EXPECT_EQ(json::to_json_text(both->view), json::to_json_text(*view));
    // Each read takes a new number, so the separate delta is exactly one ahead of the combined
    // one. The number is then copied over so that the rest can be compared as text.
    EXPECT_EQ(delta->sequence, both->delta.sequence + 1);
    delta->sequence = both->delta.sequence;
    EXPECT_EQ(json::to_json_text(both->delta), json::to_json_text(*delta));
  }
  auto last = read([&](db::Transaction& tx) { return read_progress_delta(tx, report, progress_); });
  // The latest run is t20 although the view's list leaves it out, so it cannot simply be taken
  // from that list.
  EXPECT_EQ(json::to_json_value(*last)["run"]["id"], "t20");
  // The approval belongs to r-b, which is no longer the latest run, and must still be found.
  EXPECT_EQ(json::to_json_value(*last)["pendingCapabilityApproval"]["id"], "ap");
}

// The end's report is made from the latest run of the same read as its delta.
TEST_F(ProgressStorageTest, ARunsEndIsReportedFromTheLatestRunOfItsDeltasRead) {
  create("c");
  add_run("c", "r-old", "waiting", "2026-01-01T00:00:01Z");
  add_run("c", "r", "running", "2026-01-01T00:00:02Z");
  std::vector<std::string> seen;
  std::string conversation = "c";
  // Records the run it is given and builds the report from it. The conversation is captured by
  // reference, so the same function serves "d" at the end of the test.
  auto report_of = [&](const std::optional<RunRecord>& latest) {
    seen.push_back(latest ? latest->id + "=" + latest->status : "none");
    return ProgressReport{conversation, "r", latest && latest->status == "waiting" ? "waiting" : "completed", "End",
                          std::nullopt, std::nullopt};
  };
  for (const char* status : {"waiting", "completed"}) {
    SCOPED_TRACE(status);
    // Only r changes. The older r-old stays waiting throughout, so the second round would report
    // "waiting" if the wrong run were used.
    exec(fmt::format("UPDATE execution_runs SET status = '{}' WHERE id = 'r'", status));
    auto end = read([&](db::Transaction& tx) { return read_end_progress_delta(tx, progress_, "c", report_of); });
    ASSERT_TRUE(end.has_value()) << end.error();
    EXPECT_EQ(end->report.status, status);
    ASSERT_TRUE(end->delta.has_value());
    EXPECT_EQ(end->delta->status, status);
    // Reading the delta again with the finished report must give the same content; only the
    // sequence differs, and it is copied over before comparing.
    auto apart = read([&](db::Transaction& tx) { return read_progress_delta(tx, end->report, progress_); });
    ASSERT_TRUE(apart.has_value()) << apart.error();
    apart->sequence = end->delta->sequence;
    EXPECT_EQ(json::to_json_text(*end->delta), json::to_json_text(*apart));
  }
  // One entry for each round shows that the function is called once per read, and that the
  // separate delta read does not call it.
  EXPECT_EQ(seen, (std::vector<std::string>{"r=waiting", "r=completed"}));

  // A conversation gone since: its end has no delta, and the read is no failure.
  create("d");
  exec("UPDATE conversations SET archived = 1 WHERE id = 'd'");
  conversation = "d";
  auto gone = read([&](db::Transaction& tx) { return read_end_progress_delta(tx, progress_, "d", report_of); });
  ASSERT_TRUE(gone.has_value()) << gone.error();
  EXPECT_FALSE(gone->delta.has_value());
  // The function is still called for the archived conversation, with no run.
  EXPECT_EQ(seen.back(), "none");
}

// A report reads its state, then takes its number. A snapshot read between
// the two would carry the newer state with the older number, and the page,
// taking the report as newer, would show its older state instead.
TEST_F(ProgressStorageTest, ASnapshotWaitsForAReportBeingNumberedAndCarriesItsNumber) {
  create("c");
  add_run("c", "r", "running");
  // The service is given the same publisher, so the hold taken below and the number drawn under it
  // both affect its snapshots.
  const ConversationService service{.db = db(), .progress = progress_};
  auto report = progress_.hold_stream("c");  // the report has read "running"
  exec("UPDATE execution_runs SET status = 'waiting' WHERE id = 'r'");
  // The async policy forces a separate thread. A deferred call would run only at get(), and the
  // wait below would then return "deferred" instead of "timeout".
  auto snapshot = std::async(std::launch::async, [&] { return load_conversation_snapshot(service, "c", 10); });
  EXPECT_EQ(snapshot.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // The number is taken while the stream is still held, as a report does between its read and its
  // release.
  EXPECT_EQ(progress_.next_stream_sequence("c"), 1u);
  // Has to come before get(), which would otherwise wait forever for a snapshot that is waiting
  // for this hold.
  report.unlock();
  auto read = snapshot.get();
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->sequence, 1u);
  // The snapshot read only after the release, so it has the new status together with number 1.
  EXPECT_EQ(read->active_run->status, "waiting");

  // Another conversation's reports do not hold it up.
  create("d");
  auto other = progress_.hold_stream("c");
  auto unheld = std::async(std::launch::async, [&] { return load_conversation_snapshot(service, "d", 10); });
  // The stream of c is still held here, so finishing at all shows that holds are kept per
  // conversation. The ten seconds are only an upper bound, and d has had no report, hence sequence
  // 0.
  EXPECT_EQ(unheld.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(unheld.get().value().sequence, 0u);
}

}  // namespace
}  // namespace morvane::chat
