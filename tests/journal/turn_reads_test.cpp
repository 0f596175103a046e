/*
 * Compares journal_turn_reads, which answers everything a turn needs in one call, with the
 * separate reads it stands for. Each answer is turned into text, refusals included, so pieces of
 * different types can be lined up and compared as strings. Every case prepares a conversation of
 * its own, in some cases by damaging stored rows, and then both ways of reading run over the same
 * unchanged data. A second test looks into the pieces directly, for a session in use and for one
 * not yet created.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "journal/turn_reads.hpp"
#include "journal_fixture.hpp"
#include "turn_support.hpp"

namespace morvane::journal {
namespace {

using testing::ChatRunJournalTest;
using testing::chat_run;
using testing::run_chat_turn;
using testing::tool_call;

// What each read gave, as text: a refusal by its text.
template <class T, class Show>
std::string shown(const std::expected<T, std::string>& read, Show show) {
  // The leading word keeps a value apart from an error with the same text. The search for the
  // first refusal in the merged test relies on "refused" standing at the front.
  return read ? "ok " + show(*read) : "refused " + read.error();
}

std::string show_session(const std::optional<JournalSession>& session) {
  // A session that does not exist is a valid answer, distinct from a refused read.
  if (!session) return "none";
  return nlohmann::json{{"epoch", session->epoch},
                        {"prefix", journal_encode_request(session->prefix)},
                        {"config", session->config_hash},
                        {"checkpoint", session->checkpoint.value_or("-")},
                        {"retained", session->retained_seq},
                        {"pinned", session->pinned_request.value_or("-")}}
      .dump();
}

std::string show_sources(const std::unordered_set<std::string>& known) {
  // An unordered_set has no fixed order, so two equal sets could print differently. Sorting makes
  // equal sets give equal text.
  std::set<std::string> sorted(known.begin(), known.end());
  return nlohmann::json(sorted).dump();
}

std::string show_task(const std::optional<records::ActiveTask>& task) { return journal_encode_json(task); }

std::string show_pending(const PendingResults& pending) {
  nlohmann::json results = nlohmann::json::array();
  // Results are listed in the order they were returned, so the comparison covers their order as
  // well as their content.
  for (const PendingToolResult& r : pending.results)
    results.push_back({r.call_id, r.name, r.tool_id, r.arguments.value_or("-"), r.outcome, r.result_seq,
                       r.description.value_or("-")});
  return nlohmann::json{{"results", results},
                        {"request", pending.current_request},
                        {"fingerprint", pending.fingerprint.value_or("-")},
                        {"next", pending.next_seq}}
      .dump();
}

class JournalTurnReads : public ChatRunJournalTest {
 protected:
  // A conversation of its own with its chat run, for one case.
  JournalRun conversation(const std::string& id) {
    // The conversation row must exist for the run made next. Its id also serves as the session key
    // throughout these tests.
    EXPECT_TRUE(exec("INSERT INTO conversations(id,title,created_at,updated_at) VALUES('" + id + "','t','x','x')"));
    JournalRun run = chat_run(handle(), "run-" + id, id);
    run.settings = run_.settings;
    return run;
  }

  // Stops after the result and does not publish it, so the call remains pending for the reads
  // under test. The description given at the start is expected back with the pending result.
  void finish_call(const JournalRun& run, const std::string& call) {
    ASSERT_TRUE(run_chat_turn(run, "m1", {tool_call(call)}));
    ASSERT_TRUE(journal_tool_start(run, call, "read_file", "reads " + call));
    ASSERT_TRUE(journal_tool_result(run, {{"callId", call}, {"ok", true}, {"output", {{"text", "body"}}}}));
  }

  // The goal sits as JSON inside the text of an ordinary environment event, and the task read has
  // to find it there.
  void note_task(const std::string& session, const std::string& source) {
    const model::Content note = testing::user_message(R"({"activeTask":{"goal":"finish the report"}})");
    ASSERT_TRUE(append(session, source, "environment", journal_encode_content(note)));
  }
};

// The one read answers each piece exactly as the reads of the turn did one
// by one, up to and including the first that refuses, where the turn stops.
TEST_F(JournalTurnReads, TheMergedReadGivesWhatTheSeparateReadsGave) {
  // The damaged cases below update rows of agent_epochs and agent_events, which these triggers
  // guard, so both are dropped before any case runs.
  ASSERT_TRUE(exec("DROP TRIGGER agent_epoch_immutable"));
  ASSERT_TRUE(exec("DROP TRIGGER agent_event_immutable"));
  struct Case {
    std::string name;
    std::function<void(const JournalRun&)> make;
    // The piece that refuses; "" for none.
    std::string refused;
  };
  // Between them the cases refuse at the session, the task, the check before admission and the
  // pending results, or not at all. The name in the last field must match the first piece that
  // fails when read separately.
  const std::vector<Case> cases{
      {"fresh", [](const JournalRun&) {}, ""},
      {"answered",
       [&](const JournalRun& run) {
         ASSERT_TRUE(run_chat_turn(run, "m1"));
         note_task(*run.conversation_id, "env-task");
       },
       ""},
      {"pending", [&](const JournalRun& run) { finish_call(run, "c1"); }, ""},
      {"unresolved",
       [&](const JournalRun& run) {
         ASSERT_TRUE(run_chat_turn(run, "m1", {tool_call("c1")}));
         // Started without a result: session, sources and task still read normally, and the check
         // before admission is the first to refuse.
         ASSERT_TRUE(journal_tool_start(run, "c1", "read_file", "reads c1"));
       },
       "before_admission"},
      {"pinned",
       [&](const JournalRun& run) {
         ASSERT_TRUE(run_chat_turn(run, "m1"));
         auto opened = write([key = *run.conversation_id](db::Transaction& tx) -> std::expected<void, std::string> {
           auto current = journal_load_session(tx, key);
           if (!current) return std::unexpected(current.error());
           // Copies the current session, so the new epoch differs just in the fields set below.
           // The turn run just before guarantees that there is a session to dereference.
           JournalSession next = **current;
           next.epoch = 1;
           next.checkpoint = "The user asked once.";
           next.retained_seq = 3;
           return journal_open_epoch(tx, key, next, "budget", 0);
         });
         ASSERT_TRUE(opened) << opened.error();
       },
       ""},
      {"damaged prefix",
       [&](const JournalRun& run) {
         ASSERT_TRUE(run_chat_turn(run, "m1"));
         // A trailing space leaves the JSON equally valid, so the refusal shows that the stored
         // prefix is held to its exact text and not just to its meaning.
         ASSERT_TRUE(exec("UPDATE agent_epochs SET prefix_json=prefix_json||' ' WHERE session_id='" +
                          *run.conversation_id + "'"));
       },
       "session"},
      {"purged",
       [&](const JournalRun& run) {
         ASSERT_TRUE(run_chat_turn(run, "m1"));
         // An invalidated session refuses the read. It is not reported as absent, which would look
         // like a fresh conversation.
         ASSERT_TRUE(exec("UPDATE agent_sessions SET invalidated=1 WHERE id='" + *run.conversation_id + "'"));
       },
       "session"},
      {"damaged task",
       [&](const JournalRun& run) {
         ASSERT_TRUE(run_chat_turn(run, "m1"));
         note_task(*run.conversation_id, "env-task");
         // The payload stays untouched and its hash changes in letter case alone, which is enough
         // for the task to be refused.
         ASSERT_TRUE(exec("UPDATE agent_events SET payload_hash=upper(payload_hash) WHERE source_id='env-task'"));
       },
       "task"},
      {"damaged start",
       [&](const JournalRun& run) {
         finish_call(run, "c1");
         // The damage is in the start event, which the check before admission passes over, so the
         // refusal first appears when the pending results are read.
         ASSERT_TRUE(exec("UPDATE agent_events SET payload_hash=upper(payload_hash) WHERE source_id='start:c1'"));
       },
       "pending"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JournalRun run = conversation("conv-case-" + std::to_string(++n));
    // Assertions inside make return from its lambda alone. Without this wrapper a case that was
    // only half prepared would still be compared.
    ASSERT_NO_FATAL_FAILURE(c.make(run));
    const std::string key = *run.conversation_id;
    // Two ids are marked as user messages and two are not, so the choice of which sources to look
    // up makes a visible difference.
    TurnReadRequest request{key, {{"m1", true}, {"m2", true}, {"a1", false}, {"env-task", false}}, key};
    ::testing::internal::CaptureStderr();
    auto merged = journal_turn_reads(handle(), request);
    ASSERT_TRUE(merged) << merged.error();

    // The reads one by one, in the turn's order.
    std::vector<std::pair<std::string, std::string>> apart;
    std::vector<std::pair<std::string, std::string>> together;
    // Nothing is written between the merged read and these, so any difference comes from the
    // reading itself.
    auto session = journal_instructions(handle(), key);
    apart.emplace_back("session", shown(session, show_session));
    together.emplace_back("session", shown(merged->session, show_session));
    if (session) {
      // An existing session is asked about user messages alone, here m1 and m2, while a new one is
      // asked about all four ids. The separate read has to be given the same list to be
      // comparable.
      const bool exists = session->has_value();
      std::vector<std::string> ids;
      for (const TurnSource& source : request.sources)
        if (!exists || source.user) ids.push_back(source.id);
      auto known = journal_known_sources(handle(), key, ids);
      apart.emplace_back("sources", shown(known, show_sources));
      together.emplace_back("sources", shown(merged->known_sources, show_sources));
      auto task = journal_task(handle(), key);
      apart.emplace_back("task", shown(task, show_task));
      together.emplace_back("task", shown(merged->task, show_task));
      auto before = journal_before_admission(handle(), key);
      apart.emplace_back("before_admission", shown(before, [](bool b) { return std::to_string(b); }));
      together.emplace_back("before_admission",
                            shown(merged->before_admission, [](bool b) { return std::to_string(b); }));
      // Pending results are read just when the check before admission answers true. A refusal or a
      // false, as in the fresh case, leaves them out of the comparison.
      if (before && *before) {
        apart.emplace_back("pending", shown(journal_results_pending(handle(), key, key), show_pending));
        together.emplace_back("pending", shown(merged->pending, show_pending));
      }
    }
    (void)::testing::internal::GetCapturedStderr();
    // Up to the first refusal; what follows is never read.
    const auto first_refused = std::ranges::find_if(apart, [](const auto& piece) { return piece.second.starts_with("refused"); });
    // Counts the refused piece itself. In "damaged task" the session and sources are fine and the
    // task is at index 2, so 2 + 1 = 3 pieces are compared. With no refusal the index equals the
    // size and nothing is added.
    const auto compared = static_cast<std::size_t>(first_refused - apart.begin()) + (first_refused == apart.end() ? 0 : 1);
    for (std::size_t i = 0; i < compared; ++i) EXPECT_EQ(together[i], apart[i]);
    EXPECT_EQ(first_refused == apart.end() ? std::string() : first_refused->first, c.refused);
    // Later pieces of a refused read carry its refusal.
    if (first_refused != apart.end() && c.refused != "pending") {
      // Checked on the last piece, which stands furthest from the refusal. When pending itself
      // refused, the loop above has already compared it.
      EXPECT_EQ(shown(merged->pending, show_pending), first_refused->second);
    }
  }
}

// What the pieces hold for a session with a finished call and a task, and
// for one that does not exist yet.
TEST_F(JournalTurnReads, EachPieceReadsTheSessionAsItStands) {
  const JournalRun run = conversation("conv-2");
  finish_call(run, "c1");
  note_task("conv-2", "env-task");
  // m1 was sent, m2 was not, and env-task is stored but is not a user message. A result of just m1
  // therefore rules out both wrong answers.
  auto reads = journal_turn_reads(handle(), {"conv-2", {{"m1", true}, {"m2", true}, {"env-task", false}}, "conv-2"});
  ASSERT_TRUE(reads) << reads.error();
  // Two levels are tested: the read was not refused, and it found a session.
  ASSERT_TRUE(reads->session && *reads->session);
  ASSERT_TRUE(reads->known_sources);
  // An existing session is asked only about the user's messages.
  EXPECT_EQ(*reads->known_sources, (std::unordered_set<std::string>{"m1"}));
  ASSERT_TRUE(reads->task && *reads->task);
  // The "goal" written by note_task comes back as the task's objective.
  EXPECT_EQ((*reads->task)->objective, "finish the report");
  ASSERT_TRUE(reads->before_admission);
  // True because the result of c1 has arrived but has not been published.
  EXPECT_TRUE(*reads->before_admission);
  ASSERT_TRUE(reads->pending);
  ASSERT_EQ(reads->pending->results.size(), 1u);
  EXPECT_EQ(reads->pending->results[0].description, "reads c1");
  // The request shown beside the pending results is the text of the user message m1.
  EXPECT_EQ(reads->pending->current_request, "question m1");

  // No turn has run in conv-1 during this test, so it has no session. Each piece must still
  // succeed: an empty session, false before admission and an empty list of results.
  auto fresh = journal_turn_reads(handle(), {"conv-1", {{"m1", true}, {"a1", false}}, "conv-1"});
  ASSERT_TRUE(fresh) << fresh.error();
  ASSERT_TRUE(fresh->session);
  EXPECT_FALSE(*fresh->session);
  ASSERT_TRUE(fresh->before_admission);
  EXPECT_FALSE(*fresh->before_admission);
  ASSERT_TRUE(fresh->pending);
  EXPECT_TRUE(fresh->pending->results.empty());
}

}  // namespace
}  // namespace morvane::journal
