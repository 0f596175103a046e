/*
 * Checks the two ways a conversation is read for display, the snapshot and the view, against the
 * same rows. They differ in which run counts as active, how many messages a page holds and whether
 * a sequence number is attached. Both refuse archived and missing conversations, as does the plain
 * message page.
 */
#include "chat/conversation_reads.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "chat/chat_db_fixture.hpp"

namespace morvane::chat {
namespace {

class ConversationReadsTest : public testing::ChatDbTest {};

TEST_F(ConversationReadsTest, SnapshotAndViewChooseTheirRunsBudgetAndPage) {
  create("c1");
  // The index becomes minutes and seconds, so the times rise with the ids: m204 is stamped
  // 00:03:24 and is the newest.
  for (int i = 0; i < 205; ++i) add_message("c1", fmt::format("m{:03}", i), fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60, i % 60));
  // Same start time: the snapshot's newest run goes by id, the list by insertion.
  add_run("c1", "r-b", "completed", "2026-01-02T00:00:00Z");
  add_run("c1", "r-a", "failed", "2026-01-02T00:00:00Z");
  // The stored budget has no counted tokens and an old measuring time. The snapshot must return
  // both as they are instead of measuring anew.
  exec(R"(UPDATE conversations SET runtime_state_json = '{"contextBudget": {"usedTokens": 5, "windowTokens": 10, )"
       R"("compactThresholdTokens": 8, "percentUsed": 0.5, "status": "normal", "lastMeasuredAt": "2020-01-01T00:00:00Z"}}')");

  auto snapshot = read([](db::Transaction& tx) {
    // The callback supplies the sequence for the conversation id it is given; the 7 below proves
    // that it was asked about c1.
    return read_conversation_snapshot(tx, "c1", 250, [](const std::string& id) { return id == "c1" ? 7u : 0u; });
  });
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  EXPECT_EQ(snapshot->active_run->id, "r-b");
  EXPECT_EQ(snapshot->runs.front().id, "r-a");
  // The 250 asked for is capped at 200, which leaves five of the 205 messages for the next cursor.
  EXPECT_EQ(snapshot->message_page.items.size(), 200u);
  EXPECT_TRUE(snapshot->message_page.next_cursor.has_value());
  EXPECT_EQ(snapshot->sequence, 7u);
  EXPECT_EQ(snapshot->context_budget.last_measured_at, "2020-01-01T00:00:00Z");
  EXPECT_FALSE(snapshot->context_budget.counted_tokens.has_value());

  // A limit of 0 is raised to 1, and without a callback the sequence is 0.
  auto one = read([](db::Transaction& tx) { return read_conversation_snapshot(tx, "c1", 0, nullptr); });
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->message_page.items.size(), 1u);
  EXPECT_EQ(one->sequence, 0u);

  auto view = read([](db::Transaction& tx) { return build_conversation_state(tx, "c1"); });
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_EQ(view->messages.size(), 100u);
  // The view takes the newest 100 messages but lists them oldest first, so m204 stands at the end.
  EXPECT_EQ(view->messages.back().id, "m204");
  // Unlike the snapshot, the view takes the run inserted last as the active one when start times
  // are equal.
  EXPECT_EQ(view->active_run->id, "r-a");
  EXPECT_TRUE(view->artifacts.empty());
  EXPECT_FALSE(view->live_run.has_value());
}

TEST_F(ConversationReadsTest, ArchivedOrMissingConversationsAreNotFound) {
  create("c1");
  exec("UPDATE conversations SET archived = 1");
  for (const char* id : {"c1", "none"}) {
    auto view = read([id](db::Transaction& tx) { return build_conversation_state(tx, id); });
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error(), std::string("Conversation '") + id + "' was not found");
    auto page = read([id](db::Transaction& tx) { return read_messages_page(tx, id, std::nullopt, 10); });
    ASSERT_FALSE(page.has_value());
    auto snapshot = read([id](db::Transaction& tx) { return read_conversation_snapshot(tx, id, 10, nullptr); });
    ASSERT_FALSE(snapshot.has_value());
  }
}

}  // namespace
}  // namespace morvane::chat
