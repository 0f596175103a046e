/*
 * Saves, lists, loads, switches and deletes trigger rows in a test database and compares the
 * results with exact texts. Rows are prepared with the fixture's helpers, and raw SQL supplies
 * what the save input has no field for, such as old timestamps, last results or a damaged
 * configuration. The row functions answer with a value or an error string, so a test reads the
 * answer first and then, where storage matters, asks the tables themselves. Times that decide an
 * order or show a change are set by hand, because two calls in quick succession could get the same
 * one.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "trigger_db_fixture.hpp"

namespace morvane::triggers {
namespace {

class TriggerRowsTest : public testing::TriggerDbTest {
 protected:
  // Flattens the rows to texts such as "new:alpha:on", so one vector comparison checks order, name
  // and flag together. After a failed list it records the error and returns an empty vector,
  // without reading a value that isn't there.
  std::vector<std::string> listed() {
    auto list = list_trigger_rows(db());
    EXPECT_TRUE(list.has_value()) << list.error();
    std::vector<std::string> out;
    for (const auto& t : list.value_or(std::vector<TriggerRecord>{}))
      out.push_back(t.id + ":" + t.name + ":" + (t.enabled ? "on" : "off"));
    return out;
  }
};

TEST_F(TriggerRowsTest, BadKindsAndBlankNamesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string kind;
    std::string name;
    std::string error;
  };
  // Kinds are matched by exact case, so "Interval" is refused though "interval" is a kind. A name
  // of only tabs, spaces and line breaks counts as empty.
  const Case cases[] = {
      {"Interval", "T", "Unsupported trigger kind 'Interval'."},
      {"interval", " \t\n ", "Trigger name cannot be empty"},
      // The kind is judged first.
      {"webhook", "", "Unsupported trigger kind 'webhook'."},
  };
  for (const auto& c : cases) {
    auto saved = save_trigger_row(db(), TriggerSaveInput{"t1", c.name, c.kind, nlohmann::json::object(), true},
                                  std::nullopt);
    ASSERT_FALSE(saved.has_value()) << c.kind;
    EXPECT_EQ(saved.error(), c.error);
  }
  // Counted once after all the cases, so a row left behind by any of them shows up here.
  EXPECT_EQ(text("SELECT COUNT(*) FROM triggers"), "0");
}

TEST_F(TriggerRowsTest, SaveTrimsTheNameStoresCompactConfigAndDrawsATrigId) {
  auto saved = save_trigger_row(
      db(), TriggerSaveInput{std::nullopt, "  Morning  run ", "process_event",
                             nlohmann::json::parse(R"({"b":{"y":1,"x":[1,2]},"a":"z"})"), false},
      "2026-01-01T09:00:00Z");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // rfind with position 0 can match only at the start, so 0 means the id begins with "trig-" and
  // anything else gives npos.
  EXPECT_EQ(saved->id.rfind("trig-", 0), 0u) << saved->id;
  // Only the outer blanks go; the two spaces inside the name stay.
  EXPECT_EQ(saved->name, "Morning  run");
  EXPECT_FALSE(saved->enabled);
  EXPECT_EQ(saved->next_fire_at, "2026-01-01T09:00:00Z");
  // A first save stamps both columns with the same time, so they match exactly.
  EXPECT_EQ(saved->created_at, saved->updated_at);
  EXPECT_EQ(saved->config, nlohmann::json::parse(R"({"a":"z","b":{"x":[1,2],"y":1}})"));
  // nlohmann::json keeps object keys sorted, so the input order b, a and y, x comes back as a, b
  // and x, y. The stored text has no spaces, and the flag false is stored as 0.
  EXPECT_EQ(text("SELECT config_json || '|' || enabled FROM triggers"), R"({"a":"z","b":{"x":[1,2],"y":1}}|0)");
  // Any JSON value is a configuration.
  auto number = save_trigger_row(db(), TriggerSaveInput{"n", "N", "event", 5, true}, std::nullopt);
  ASSERT_TRUE(number.has_value()) << number.error();
  EXPECT_EQ(load_trigger_row(db(), "n")->config, 5);
}

TEST_F(TriggerRowsTest, AResaveKeepsCreatedAtAndTheLastColumnsAndReplacesTheDefinition) {
  const TriggerRecord first = add_trigger("t1", "First", true, "interval", "2026-01-01T09:00:00Z");
  // The save input carries none of these columns, so they are set by SQL to values that a fresh
  // row would not have. Finding them again after the second save proves that the row was updated
  // in place and not replaced.
  exec("UPDATE triggers SET created_at = '2025-01-01T00:00:00Z', last_fired_at = '2025-06-01T00:00:00Z', "
       "last_status = 'failed', last_error = 'boom' WHERE id = 't1'");

  auto saved = save_trigger_row(db(), TriggerSaveInput{"t1", "Second", "schedule", nlohmann::json{{"time", "10:00"}}, false},
                                std::nullopt);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->created_at, "2025-01-01T00:00:00Z");
  EXPECT_EQ(saved->last_fired_at, "2025-06-01T00:00:00Z");
  EXPECT_EQ(saved->last_status, "failed");
  EXPECT_EQ(saved->last_error, "boom");
  EXPECT_EQ(saved->name, "Second");
  EXPECT_EQ(saved->kind, "schedule");
  EXPECT_FALSE(saved->enabled);
  // A save without a next fire time clears it.
  EXPECT_EQ(saved->next_fire_at, std::nullopt);
  // Greater or equal, because both saves may fall on the same clock reading.
  EXPECT_GE(saved->updated_at, first.updated_at);
}

TEST_F(TriggerRowsTest, ListPutsEnabledFirstThenFoldedNameThenNewestUpdate) {
  add_trigger("beta", "beta");
  add_trigger("off", "Alpha", false);
  add_trigger("old", "Alpha");
  add_trigger("new", "alpha");
  // The two names are equal once case is ignored, so only the update time can separate them. Fixed
  // times one day apart make that order certain.
  exec("UPDATE triggers SET updated_at = '2026-01-01T00:00:00Z' WHERE id = 'old'");
  exec("UPDATE triggers SET updated_at = '2026-01-02T00:00:00Z' WHERE id = 'new'");
  // "beta" was added first but sorts after both alphas, and the disabled "Alpha" comes last
  // although its name would put it ahead of "beta".
  EXPECT_EQ(listed(), (std::vector<std::string>{"new:alpha:on", "old:Alpha:on", "beta:beta:on", "off:Alpha:off"}));
}

TEST_F(TriggerRowsTest, EveryBindingCountsAsAConnectedProcessEnabledOrNot) {
  add_process("p1");
  add_trigger("t1");
  EXPECT_EQ(load_trigger_row(db(), "t1")->connected_process_count, 0);
  // Both bindings join the same trigger to the same process and both are disabled. The count of 2
  // shows that bindings are counted, not distinct processes and not just the enabled ones.
  bind("b1", "t1", "p1", "queue", false);
  bind("b2", "t1", "p1", "skip", false);
  EXPECT_EQ(load_trigger_row(db(), "t1")->connected_process_count, 2);
  EXPECT_EQ(json::to_json_value(*load_trigger_row(db(), "t1"))["connectedProcessCount"], 2);
}

TEST_F(TriggerRowsTest, SetEnabledChangesOnlyTheFlagAndUpdatedAt) {
  add_trigger("t1", "T", false, "interval", "2026-01-01T09:00:00Z");
  // An old time makes the new stamp differ for certain, however fast the test runs.
  exec("UPDATE triggers SET updated_at = '2000-01-01T00:00:00Z'");
  auto enabled = set_trigger_row_enabled(db(), "t1", true);
  ASSERT_TRUE(enabled.has_value()) << enabled.error();
  EXPECT_TRUE(enabled->enabled);
  // Enabling does not work out a new fire time; the stored one is kept as it was.
  EXPECT_EQ(enabled->next_fire_at, "2026-01-01T09:00:00Z");
  EXPECT_NE(enabled->updated_at, "2000-01-01T00:00:00Z");
}

TEST_F(TriggerRowsTest, UnknownIdsAreNotFoundAndChangeNothing) {
  // A row that does exist lets the final count show that the refused delete removed nothing else.
  add_trigger("t1");
  EXPECT_EQ(set_trigger_row_enabled(db(), "nope", false).error(), "Trigger 'nope' was not found");
  EXPECT_EQ(delete_trigger_row(db(), "nope").error(), "Trigger 'nope' was not found");
  EXPECT_EQ(load_trigger_row(db(), "nope").error(), "Trigger 'nope' was not found");
  EXPECT_EQ(text("SELECT COUNT(*) FROM triggers"), "1");
}

TEST_F(TriggerRowsTest, ADeletedTriggersEventsStayWithoutTriggerAndBinding) {
  add_process("p1");
  add_trigger("t1");
  bind("b1", "t1", "p1");
  bind("b2", "t1", "p1");
  queue_event("e1", "b1", "2026-01-01T00:00:01Z");
  queue_event("e2", "b2", "2026-01-01T00:00:02Z");
  // Gives the delete a polling row to remove as well, next to the two bindings.
  exec("INSERT INTO trigger_poll_state (trigger_id, response_hash) VALUES ('t1', 'h')");

  ASSERT_TRUE(delete_trigger_row(db(), "t1"));
  EXPECT_EQ(text("SELECT (SELECT COUNT(*) FROM process_trigger_bindings) || '|' || "
                 "(SELECT COUNT(*) FROM trigger_poll_state)"),
            "0|0");
  // In SQL, joining a NULL into a text makes the whole text NULL, and group_concat skips NULLs, so
  // without COALESCE the detached events would vanish from the result. The ordered inner query
  // fixes the sequence e1, e2.
  EXPECT_EQ(text("SELECT group_concat(id || ':' || COALESCE(trigger_id, 'NULL') || ':' || COALESCE(binding_id, "
                 "'NULL') || ':' || process_id || ':' || status, ' ') FROM (SELECT * FROM trigger_events ORDER BY id)"),
            "e1:NULL:NULL:p1:queued e2:NULL:NULL:p1:queued");
}

TEST_F(TriggerRowsTest, AStoredConfigurationThatIsNotJsonFailsItsRowAndTheWholeList) {
  add_trigger("t1");
  add_trigger("t2");
  // Past the table's check, as an older file could hold it.
  exec("PRAGMA ignore_check_constraints = ON; UPDATE triggers SET config_json = '{x' WHERE id = 't2'; "
       "PRAGMA ignore_check_constraints = OFF");
  // One unreadable row makes the whole list an error; it is not skipped. Loading t1 alone below
  // still works, since that decodes only its own row.
  auto list = list_trigger_rows(db());
  ASSERT_FALSE(list.has_value());
  // Only the start is compared, which leaves the parser's own wording after the comma open.
  EXPECT_EQ(list.error().rfind("Conversion error from type Text at index: 3, ", 0), 0u) << list.error();
  EXPECT_TRUE(load_trigger_row(db(), "t1").has_value());
}

}  // namespace
}  // namespace morvane::triggers
