/*
 * Exercises the functions that read and write steers, steps, runs, approvals and stored run state,
 * one transaction at a time, through the fixture's read and write helpers. Each test prepares
 * rows, calls the functions inside a transaction and checks both the returned value and the table
 * contents. Much of it concerns order and limits: which row wins when times are equal, how many
 * rows a call takes, and what a second call finds after the first. The rest covers stored JSON,
 * where some odd values are tolerated and others must be refused.
 */
#include "chat/run_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "chat/chat_db_fixture.hpp"
#include "chat/run_config_storage.hpp"
#include "chat/steering_queue.hpp"
#include "chat/step_rows.hpp"

namespace morvane::chat {
namespace {

// Makes predictable ids in place of random ones. The counter sits behind a shared_ptr, so copies
// of the returned function go on counting together. All prefixes share it: asking for "a" and then
// "b" gives a-001 and b-002. Each call of counting_ids starts again from 001.
IdMaker counting_ids() {
  auto next = std::make_shared<int>(0);
  return [next](std::string_view prefix) { return fmt::format("{}-{:03}", prefix, ++*next); };
}

class RunRowsTest : public testing::ChatDbTest {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    create("c1");
  }
};

TEST_F(RunRowsTest, SteersQueueInOrderAndInjectAtMostOneHundredOnce) {
  const IdMaker ids = counting_ids();
  // One steer more than the batch of 100, all with the same created_at, so the time alone cannot
  // decide their order.
  for (int i = 0; i < 101; ++i) {
    auto queued = write([&](db::Transaction& tx) {
      return insert_queued_steer(tx, "c1", fmt::format("steer {}", i), "2026-01-01T00:00:00Z", ids);
    });
    ASSERT_TRUE(queued.has_value()) << queued.error();
  }
  add_run("c1", "r1", "running");
  // Takes steer 0 to steer 99 and leaves steer 100 queued. It also moves the conversation's
  // updated_at to the injection time.
  auto first = write([&](db::Transaction& tx) { return inject_queued_steers(tx, "c1", "r1", "2026-02-01T00:00:00Z", ids); });
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->size(), 100u);
  auto left = read([](db::Transaction& tx) { return list_queued_steers(tx, "c1"); });
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].content, "steer 100");
  EXPECT_EQ(text("SELECT updated_at FROM conversations WHERE id = 'c1'"), "2026-02-01T00:00:00Z");
  auto transcript = read([](db::Transaction& tx) { return load_conversation_transcript(tx, "c1", kCompactionNotePrefix); });
  ASSERT_TRUE(transcript.has_value());
  ASSERT_EQ(transcript->size(), 100u);
  EXPECT_EQ((*transcript)[0].content, "steer 0");
  EXPECT_EQ((*transcript)[99].content, "steer 99");
  // Injected messages carry no run id, even though they were injected for r1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_messages WHERE run_id IS NULL AND role = 'user'"), 100);

  auto second = write([&](db::Transaction& tx) { return inject_queued_steers(tx, "c1", "r1", "2026-03-01T00:00:00Z", ids); });
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->size(), 1u);
  // With the queue empty, the call succeeds and returns no messages. It must not touch the
  // conversation either, so updated_at stays at the time of the second call, in March.
  auto none = write([&](db::Transaction& tx) { return inject_queued_steers(tx, "c1", "r1", "2026-04-01T00:00:00Z", ids); });
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(text("SELECT updated_at FROM conversations WHERE id = 'c1'"), "2026-03-01T00:00:00Z");
}

TEST_F(RunRowsTest, StepsUpdateFinishAndPage) {
  add_run("c1", "r1", "running");
  // The first three details test what counts as empty when a closing reason is added; the fourth
  // is replaced by the update below.
  const std::string details[] = {"", "   ", "\n", "done before"};
  for (int i = 0; i < 4; ++i) {
    StepFields fields{"orchestrator", "tool", "running", fmt::format("2026-01-01T00:00:0{}Z", i), "t", details[i]};
    auto inserted = write([&](db::Transaction& tx) { return insert_execution_step(tx, fmt::format("s{}", i), "r1", fields); });
    ASSERT_TRUE(inserted.has_value()) << inserted.error();
  }
  // The later start time must be ignored: the check below still finds the original start. The step
  // gets a finish time but stays running, so finish_running_steps still closes it and has to keep
  // that finish.
  StepFields change{"orchestrator", "tool", "running", "2030-01-01T00:00:00Z", "t2", "kept", std::string("2026-01-01T00:01:00Z"),
                    std::string("server")};
  auto updated = write([&](db::Transaction& tx) { return update_execution_step(tx, "s3", change); });
  ASSERT_TRUE(updated.has_value()) << updated.error();
  auto finished = write([](db::Transaction& tx) {
    return finish_running_steps(tx, "r1", "2026-01-01T00:02:00Z", "failed", "Stopped.");
  });
  ASSERT_TRUE(finished.has_value()) << finished.error();
  // Empty and space-only details become the reason alone. The line break is kept and followed by a
  // blank line, which makes three breaks, and "kept" is joined to the reason by a blank line.
  EXPECT_EQ(text("SELECT group_concat(detail, '|') FROM (SELECT detail FROM execution_steps ORDER BY id)"),
            "Stopped.|Stopped.|\n\n\nStopped.|kept\n\nStopped.");
  EXPECT_EQ(text("SELECT started_at || ' ' || finished_at || ' ' || server_name FROM execution_steps WHERE id = 's3'"),
            "2026-01-01T00:00:03Z 2026-01-01T00:01:00Z server");

  // The page holds the three newest steps but lists them oldest first: s1, s2, s3. The cursor
  // leads to older steps, so the next page holds s0 and has no cursor. list_conversation_steps
  // goes the other way and starts with s3.
  auto first = read([](db::Transaction& tx) { return page_run_steps(tx, "r1", std::nullopt, 3); });
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->items.size(), 3u);
  EXPECT_EQ(first->items.front().id, "s1");
  ASSERT_TRUE(first->next_cursor.has_value());
  auto rest = read([&](db::Transaction& tx) { return page_run_steps(tx, "r1", first->next_cursor, 3); });
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->items.size(), 1u);
  EXPECT_EQ(rest->items[0].id, "s0");
  EXPECT_FALSE(rest->next_cursor.has_value());
  auto listed = read([](db::Transaction& tx) { return list_conversation_steps(tx, "c1"); });
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->front().id, "s3");
}

// A conversation's view lists its newest 250 steps across its runs, newest
// first, a tie of times going to the later row, and none of another's.
TEST_F(RunRowsTest, ConversationStepsAreTheNewestTwoHundredFiftyOfItsRuns) {
  create("c2");
  // r2 and r5 go to c2 and the other four runs to c1.
  for (int run = 0; run < 6; ++run) {
    add_run(run % 3 == 2 ? "c2" : "c1", fmt::format("r{}", run), "completed",
            fmt::format("2026-01-01T00:00:0{}Z", run));
  }
  // Times repeat every 40 rows and runs alternate, so order follows time
  // first, then insertion.
  std::vector<std::pair<std::string, std::string>> c1_steps;  // (started_at, id) in insertion order
  // Each run gets 75 of the 450 steps, so c1 has 300, enough to pass the limit of 250, and c2 has
  // 150.
  for (int i = 0; i < 450; ++i) {
    const std::string run = fmt::format("r{}", i % 6);
    const std::string id = fmt::format("st{:03}", i);
    const std::string started = fmt::format("2026-01-02T00:00:{:02}Z", i % 40);
    // Each column is derived from the step's number, so a value taken from the wrong row shows up.
    // The output is padded with 0 to 180 characters; step 8, for example, gets 30.
    exec(fmt::format("INSERT INTO execution_steps (id, run_id, agent_name, step_type, status, title, detail, "
                     "input_json, output_json, started_at) VALUES ('{}', '{}', 'o', 'tool_call', 'completed', "
                     "'t{}', 'd{}', '{{\"n\":{}}}', '{{\"out\":\"{}\"}}', '{}')",
                     id, run, i, i, i, std::string(i % 7 * 30, 'x'), started));
    // Must match the rule that assigned the runs above, or the expected list would hold steps of
    // c2.
    if ((i % 6) % 3 != 2) c1_steps.emplace_back(started, id);
  }
  std::vector<std::pair<std::string, std::string>> expected = c1_steps;
  // Newest first: by time, then by the later insertion.
  std::vector<std::size_t> order(expected.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indexes rather than pairs, because the index is the insertion order that settles equal
  // times. The newest second is 39: st439 comes first, then st399; st359 belongs to r5 in c2 and
  // is left out, so st319 follows.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (expected[a].first != expected[b].first) return expected[a].first > expected[b].first;
    return a > b;
  });
  // Drops the 50 oldest of c1's 300 steps.
  order.resize(250);
  auto listed = read([](db::Transaction& tx) { return list_conversation_steps(tx, "c1"); });
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 250u);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& step = (*listed)[i];
    ASSERT_EQ(step.id, expected[order[i]].second) << i;
    // Recovers the number from the id, st439 giving 439, and the expected columns are rebuilt from
    // it.
    const int n = std::stoi(step.id.substr(2));
    EXPECT_EQ(step.run_id, fmt::format("r{}", n % 6));
    EXPECT_EQ(step.title, fmt::format("t{}", n));
    EXPECT_EQ(step.detail, fmt::format("d{}", n));
    EXPECT_EQ(step.started_at, expected[order[i]].first);
    EXPECT_EQ(step.input_json, fmt::format("{{\"n\":{}}}", n));
    EXPECT_EQ(step.output_json, fmt::format("{{\"out\":\"{}\"}}", std::string(n % 7 * 30, 'x')));
  }
  // Fewer steps than the limit, so all 150 come back.
  auto other = read([](db::Transaction& tx) { return list_conversation_steps(tx, "c2"); });
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->size(), 150u);
}

TEST_F(RunRowsTest, RunsStatusesAndTieBreaks) {
  // Both runs start at the same time, and the one with the higher id is inserted first.
  // latest_execution_run picks rb, while list_conversation_runs puts ra at the front.
  add_run("c1", "rb", "completed", "2026-01-01T00:00:00Z");
  add_run("c1", "ra", "waiting", "2026-01-01T00:00:00Z");
  // The snapshot is a number, not an object. Listing the runs must still work and give this run no
  // endpoint.
  exec("UPDATE execution_runs SET state_json = '{\"modelEndpointSnapshot\": 3}' WHERE id = 'ra'");
  auto latest = read([](db::Transaction& tx) { return latest_execution_run(tx, "c1"); });
  ASSERT_TRUE(latest.has_value() && latest->has_value());
  EXPECT_EQ((*latest)->id, "rb");
  auto runs = read([](db::Transaction& tx) { return list_conversation_runs(tx, "c1"); });
  ASSERT_TRUE(runs.has_value());
  EXPECT_EQ(runs->front().id, "ra");
  EXPECT_FALSE(runs->front().model_endpoint.has_value());

  // A run that has already ended is not changed: the call succeeds and returns false. The waiting
  // run below can still move, and returns true.
  auto done = write([](db::Transaction& tx) { return update_run_status(tx, "rb", "failed", std::nullopt, "x", std::nullopt); });
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(*done);
  auto moved = write([](db::Transaction& tx) {
    return update_run_status(tx, "ra", "completed", std::string("t"), "ok", std::nullopt);
  });
  ASSERT_TRUE(moved.has_value());
  EXPECT_TRUE(*moved);
  // The stored state is unchanged by the status update, down to the space after the colon.
  EXPECT_EQ(text("SELECT state_json FROM execution_runs WHERE id = 'ra'"), "{\"modelEndpointSnapshot\": 3}");
}

TEST_F(RunRowsTest, PendingApprovalsLinkToTheirStepAndResolveOnce) {
  add_run("c1", "r1", "waiting", "2026-01-01T00:00:00Z");
  // The step for the other tool started later, so linking by the newest waiting step would pick
  // the wrong one. The approval is for write_file and must link to s-write.
  exec("INSERT INTO execution_steps (id, run_id, agent_name, step_type, status, tool_name, started_at) VALUES "
       "('s-other', 'r1', 'o', 'approval', 'waiting', 'other', '2026-01-01T00:00:05Z'), "
       "('s-write', 'r1', 'o', 'approval', 'waiting', 'write_file', '2026-01-01T00:00:01Z')");
  NewPendingApproval approval{"b", "call", "tool", "id", "write_file", "write", "Write a file", {}, "not a payload", "t1"};
  exec("UPDATE execution_runs SET state_json = NULL");
  auto stored = write([&](db::Transaction& tx) -> std::expected<void, std::string> {
    return insert_pending_approval(tx, "r1", approval, counting_ids());
  });
  // The payload column only takes JSON.
  ASSERT_FALSE(stored.has_value());
  approval.approval_payload_json = "{}";
  stored = write([&](db::Transaction& tx) { return insert_pending_approval(tx, "r1", approval, counting_ids()); });
  ASSERT_TRUE(stored.has_value()) << stored.error();
  // An empty list of warnings is stored as a JSON array, not as NULL.
  EXPECT_EQ(text("SELECT agent_step_id || ' ' || warnings_json FROM execution_pending_approvals"), "s-write []");

  auto loaded = read([](db::Transaction& tx) { return load_pending_approval(tx, "c1"); });
  ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << (loaded ? "" : loaded.error());
  EXPECT_TRUE((*loaded)->warnings.empty());
  EXPECT_FALSE((*loaded)->approval_details.has_value());

  // Resolving removes the approval and ends the wait, so the same loaded approval cannot be
  // applied a second time: the repeat gets kRunNoLongerWaiting.
  auto resolved = write([&](db::Transaction& tx) { return resolve_waiting_run(tx, "c1", **loaded, "t2", "Write request rejected by user"); });
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_pending_approvals"), 0);
  auto again = write([&](db::Transaction& tx) { return resolve_waiting_run(tx, "c1", **loaded, "t3", "x"); });
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), kRunNoLongerWaiting);
}

TEST_F(RunRowsTest, ThePendingApprovalIsTheNewestOfTheConversationsWaitingRuns) {
  create("c2");
  struct Row {
    const char* conversation;
    const char* run;
    const char* status;
    const char* approval;  // nullptr: the run has none
    const char* updated_at;
  };
  // Inserted in this order, so a tie of times falls to the later row.
  const Row rows[] = {
      {"c1", "r-old", "waiting", "a-old", "2026-01-01T00:00:01Z"},
      {"c1", "r-done", "completed", "a-done", "2026-01-01T00:00:09Z"},
      {"c2", "r-other", "waiting", "a-other", "2026-01-01T00:00:09Z"},
      {"c1", "r-tie", "waiting", "a-tie", "2026-01-01T00:00:05Z"},
      {"c1", "r-new", "waiting", "a-new", "2026-01-01T00:00:05Z"},
      {"c1", "r-plain", "waiting", nullptr, ""},
  };
  // a-done and a-other have the newest time but fall out, one because its run has ended and the
  // other because it belongs to c2. r-plain is waiting without an approval and must not hide the
  // others.
  for (const Row& row : rows) {
    add_run(row.conversation, row.run, row.status);
    if (row.approval == nullptr) continue;
    exec(fmt::format("INSERT INTO execution_pending_approvals (id, run_id, batch_id, call_id, capability_kind, "
                     "capability_id, capability_name, effect, approval_payload_json, created_at, updated_at) VALUES "
                     "('{}', '{}', 'b', 'call', 'tool', 'id', 'write_file', 'write', '{{}}', 't', '{}')",
                     row.approval, row.run, row.updated_at));
  }
  // Turns the three possible results, an error, no approval or a found one, into one string, so a
  // failing check shows which of them came back.
  const auto shown = [&](const char* conversation) -> std::string {
    auto loaded = read([&](db::Transaction& tx) { return load_pending_approval(tx, conversation); });
    if (!loaded) return "error: " + loaded.error();
    return *loaded ? (*loaded)->id + " of " + (*loaded)->run_id : "none";
  };
  EXPECT_EQ(shown("c1"), "a-new of r-new");
  EXPECT_EQ(shown("c2"), "a-other of r-other");
  // The approval rows stay in the table; changing the run's status is enough to hide them. With
  // both tied runs ended, the older a-old is shown, and once r-old has failed there is none. An
  // unknown conversation gives none as well, not an error.
  exec("UPDATE execution_runs SET status = 'completed' WHERE id IN ('r-new', 'r-tie')");
  EXPECT_EQ(shown("c1"), "a-old of r-old");
  exec("UPDATE execution_runs SET status = 'failed' WHERE id = 'r-old'");
  EXPECT_EQ(shown("c1"), "none");
  EXPECT_EQ(shown("c-unknown"), "none");
}

TEST_F(RunRowsTest, SessionStateAcceptsTheWrappedFormAndNullIsEmpty) {
  add_run("c1", "r1", "running");
  // A run on which no state was saved reads as a default session state.
  auto empty = read([](db::Transaction& tx) { return load_run_session_state(tx, "r1"); });
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(*empty, records::RunSessionState{});
  // State that is present but lacks sessionState is an error, so it cannot pass for an empty
  // session.
  exec("UPDATE execution_runs SET state_json = '{\"other\": 1}'");
  auto missing = read([](db::Transaction& tx) { return load_run_session_state(tx, "r1"); });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "missing sessionState");
}

TEST_F(RunRowsTest, RunConfigKeepsItsFiltersOrRefuses) {
  struct Case {
    std::optional<std::string> stored;
    bool reads;
    bool has_mcp_filter;
  };
  // NULL gives the defaults, an unknown member is ignored, and a number where a list of ids
  // belongs reads as an empty list. A filter with an unknown mode or the wrong shape refuses the
  // whole config instead of counting as no filter, and so does a value that is not an object.
  const Case cases[] = {
      {std::nullopt, true, false},
      {R"({"streaming_enabled": false, "old_member": [1]})", true, false},
      {R"({"mcp_filter": {"mode": "whitelist", "ids": ["mcp:a"]}, "auto_allow_write_ids": 7})", true, true},
      {R"({"mcp_filter": {"mode": "everything", "ids": []}})", false, false},
      {R"({"skill_filter": ["whitelist"]})", false, false},
      {R"([1, 2])", false, false},
  };
  add_run("c1", "r1", "running");
  for (const Case& c : cases) {
    // The JSON is pasted between single quotes, so a case must not contain one. Both branches must
    // give a std::string, hence the explicit conversion in the second.
    exec(c.stored ? "UPDATE execution_runs SET run_config_json = '" + *c.stored + "'"
                  : std::string("UPDATE execution_runs SET run_config_json = NULL"));
    auto config = read([](db::Transaction& tx) { return load_run_config_json(tx, "r1"); });
    ASSERT_EQ(config.has_value(), c.reads) << c.stored.value_or("NULL");
    if (!config) {
      // The error starts with a category prefix, which callers can tell apart from the text that
      // follows.
      EXPECT_TRUE(config.error().starts_with("context.recoverable: ")) << config.error();
      continue;
    }
    EXPECT_EQ(config->mcp_filter.has_value(), c.has_mcp_filter);
    EXPECT_TRUE(config->auto_allow_write_ids.empty());
  }
  // A run that does not exist is no error here: it reads as the default config, with streaming on.
  auto missing = read([](db::Transaction& tx) { return load_run_config_json(tx, "no-run"); });
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->streaming_enabled);
}

}  // namespace
}  // namespace morvane::chat
