/*
 * Checks the storage queries behind a scheduler pass: which triggers are due, when the earliest
 * next one fires, how a firing is recorded and how poll state is kept. Rows are saved with chosen
 * fire times, read back through the queries and compared by id or by column. The update stamp read
 * with the due list is handed back when a firing is marked, which is how a save made in between is
 * noticed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trigger_db_fixture.hpp"

namespace morvane::triggers {
namespace {

class SchedulerQueriesTest : public testing::TriggerDbTest {
 protected:
  // Reduces the due list to its ids in the order returned, so tests check order and content at
  // once. A failed query is reported and gives an empty list.
  std::vector<std::string> due(const std::string& now) {
    auto list = list_due_triggers(db(), now);
    EXPECT_TRUE(list.has_value()) << list.error();
    std::vector<std::string> out;
    for (const auto& t : list.value_or(std::vector<TriggerRecord>{})) out.push_back(t.id);
    return out;
  }
};

TEST_F(SchedulerQueriesTest, DueTimesAndTheEarliestCompareInstantsNotTexts) {
  // As texts these two would sort the wrong way round, because "." comes before "Z": "09:00:00.5Z"
  // would precede "09:00:00Z". Comparing instants puts the whole second first.
  add_trigger("whole", "W", true, "schedule", "2026-01-01T09:00:00Z");
  add_trigger("half", "H", true, "interval", "2026-01-01T09:00:00.5Z");
  EXPECT_EQ(due("2026-01-01T09:00:00.25Z"), (std::vector<std::string>{"whole"}));
  EXPECT_EQ(due("2026-01-01T09:00:00.5Z"), (std::vector<std::string>{"whole", "half"}));
  EXPECT_EQ(due("2026-01-01T08:59:59.999999999Z"), (std::vector<std::string>{}));
  EXPECT_EQ(*earliest_next_fire(db()), "2026-01-01T09:00:00Z");
}

TEST_F(SchedulerQueriesTest, OnlyEnabledTimeDrivenTriggersCountAndThoseWithoutATimeComeFirst) {
  // Both rows are long overdue, so only the kind of one and the disabled flag of the other can
  // keep them out.
  add_trigger("remote", "R", true, "remote", "2020-01-01T00:00:00Z");
  add_trigger("off", "O", false, "interval", "2020-01-01T00:00:00Z");
  add_trigger("late", "L", true, "polling", "9999-12-31T23:59:59Z");
  EXPECT_EQ(due("2026-01-01T00:00:00Z"), (std::vector<std::string>{}));
  EXPECT_EQ(*earliest_next_fire(db()), "9999-12-31T23:59:59Z");
  add_trigger("soon", "S", true, "interval", "2025-12-31T00:00:00Z");
  // Without a time this trigger is due and listed first, yet the earliest time ignores it and
  // stays that of "soon".
  add_trigger("unset", "U", true, "schedule");
  EXPECT_EQ(due("2026-01-01T00:00:00Z"), (std::vector<std::string>{"unset", "soon"}));
  EXPECT_EQ(*earliest_next_fire(db()), "2025-12-31T00:00:00Z");
  EXPECT_EQ(list_due_triggers(db(), "yesterday").error(), "invalid RFC 3339 timestamp 'yesterday'");
}

TEST_F(SchedulerQueriesTest, MarkFiredRecordsTheOutcomeAndKeepsATimeSavedMeanwhile) {
  add_process("p1");
  add_trigger("t1", "T", true, "interval", "2026-01-01T09:00:00Z");
  bind("b1", "t1", "p1", "queue", false);
  const auto listed = list_due_triggers(db(), "2026-01-01T09:00:00Z");
  ASSERT_TRUE(listed.has_value() && listed->size() == 1u);
  // The binding is disabled and still counted.
  EXPECT_EQ(listed->front().connected_process_count, 1);
  const std::string read_updated_at = listed->front().updated_at;

  // The stamp matches the row, so the given next time is stored along with the status and error.
  ASSERT_TRUE(mark_trigger_fired(db(), "t1", "failed", std::string("boom"), "2026-01-01T10:00:00Z", read_updated_at));
  auto marked = load_trigger_row(db(), "t1");
  ASSERT_TRUE(marked.has_value()) << marked.error();
  EXPECT_EQ(marked->last_status, "failed");
  EXPECT_EQ(marked->last_error, "boom");
  EXPECT_EQ(marked->next_fire_at, "2026-01-01T10:00:00Z");
  EXPECT_EQ(marked->last_fired_at, marked->updated_at);

  // A save between the due list and the mark keeps the time it computed.
  add_trigger("t1", "T", true, "interval", "2026-01-01T12:00:00Z");
  // Saving the same id again changed the row's stamp, so the one passed here is stale. The saved
  // 12:00 stays instead of the 11:00 given, but the status is still recorded and the old error
  // cleared.
  ASSERT_TRUE(mark_trigger_fired(db(), "t1", "fired", std::nullopt, "2026-01-01T11:00:00Z", marked->updated_at));
  auto kept = load_trigger_row(db(), "t1");
  EXPECT_EQ(kept->next_fire_at, "2026-01-01T12:00:00Z");
  EXPECT_EQ(kept->last_status, "fired");
  EXPECT_EQ(kept->last_error, std::nullopt);

  // No next time stores NULL; an unknown id changes nothing.
  ASSERT_TRUE(mark_trigger_fired(db(), "t1", "fired", std::nullopt, std::nullopt, kept->updated_at));
  EXPECT_EQ(load_trigger_row(db(), "t1")->next_fire_at, std::nullopt);
  EXPECT_TRUE(mark_trigger_fired(db(), "nope", "fired", std::nullopt, std::nullopt, "x"));
}

TEST_F(SchedulerQueriesTest, PollStateIsOverwrittenWholeAndGoesWithItsTrigger) {
  add_trigger("t1", "T", true, "polling");
  auto none = load_trigger_poll_state(db(), "t1");
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(none->cursor_json, std::nullopt);
  EXPECT_EQ(none->response_hash, std::nullopt);

  ASSERT_TRUE(save_trigger_poll_state(db(), "t1", std::string("[1]"), std::string("abc")));
  // The second save omits the hash, which must clear "abc" and not leave it beside the new cursor.
  ASSERT_TRUE(save_trigger_poll_state(db(), "t1", std::string("[2]"), std::nullopt));
  auto state = load_trigger_poll_state(db(), "t1");
  EXPECT_EQ(state->cursor_json, "[2]");
  EXPECT_EQ(state->response_hash, std::nullopt);
  EXPECT_NE(text("SELECT checked_at FROM trigger_poll_state"), std::nullopt);

  EXPECT_EQ(save_trigger_poll_state(db(), "nope", std::nullopt, std::nullopt).error(), "FOREIGN KEY constraint failed");
  // Deleting the trigger removes its poll state too, so no separate clean-up is needed.
  ASSERT_TRUE(delete_trigger_row(db(), "t1"));
  EXPECT_EQ(text("SELECT COUNT(*) FROM trigger_poll_state"), "0");
}

}  // namespace
}  // namespace morvane::triggers
