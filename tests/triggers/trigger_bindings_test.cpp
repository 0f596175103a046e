/*
 * Checks how bindings between triggers and processes are saved, listed, loaded and deleted. Each
 * test starts with three processes and two triggers, saves bindings through the real operations,
 * and then looks at the returned record, the stored columns or both. Refused saves must leave the
 * table empty. Deleting a binding must leave its events in place, with only their link to it
 * cleared.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "trigger_db_fixture.hpp"

namespace morvane::triggers {
namespace {

class TriggerBindingsTest : public testing::TriggerDbTest {
 protected:
  // The base setup comes first because the helpers below need the open database. The titles differ
  // in case on purpose: "beta", "Alpha" and "alpha" exercise the folded ordering.
  void SetUp() override {
    TriggerDbTest::SetUp();
    add_process("p1", "beta");
    add_process("p2", "Alpha");
    add_process("p3", "alpha");
    add_trigger("t1");
    add_trigger("t2");
  }

  // Leaves the id unset, so a save creates a new binding; tests set an id to update an existing
  // one or to fix its name.
  static records::TriggerBindingSaveInput input(std::string policy = "queue") {
    records::TriggerBindingSaveInput in;
    in.trigger_id = "t1";
    in.process_id = "p1";
    in.concurrency_policy = std::move(policy);
    return in;
  }

  // Keeps the order of the list, which is what the ordering test compares.
  static std::vector<std::string> ids(const std::vector<TriggerBindingRecord>& list) {
    std::vector<std::string> out;
    for (const auto& b : list) out.push_back(b.id);
    return out;
  }
};

TEST_F(TriggerBindingsTest, PoliciesOtherThanTheThreeAreRefusedBeforeAnythingIsWritten) {
  // The policy is compared exactly, with no case folding, trimming or default for an empty text,
  // and the error quotes it unchanged.
  for (const char* policy : {"Queue", "QUEUE", " queue", ""}) {
    auto saved = save_trigger_binding(db(), input(policy));
    ASSERT_FALSE(saved.has_value()) << policy;
    EXPECT_EQ(saved.error(), "Unsupported trigger concurrency policy '" + std::string(policy) + "'.");
  }
  EXPECT_EQ(text("SELECT COUNT(*) FROM process_trigger_bindings"), "0");
}

TEST_F(TriggerBindingsTest, StartInputsAreStoredCompactWithSortedKeysAndReadBackParsed) {
  auto in = input("skip");
  // The keys are given as b, a and must be stored as a, b, so equal inputs give equal text
  // whatever order they came in.
  in.start_input_values = nlohmann::json::parse(R"({"b":1,"a":2})");
  in.process_version = "v1";
  auto saved = save_trigger_binding(db(), in);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // No id was given, so one is generated; searching backwards from position 0 tests for the prefix
  // only.
  EXPECT_EQ(saved->id.rfind("tbind-", 0), 0u) << saved->id;
  EXPECT_EQ(saved->process_title, "beta");
  EXPECT_EQ(text("SELECT start_input_values_json FROM process_trigger_bindings"), R"({"a":2,"b":1})");
  EXPECT_EQ(json::to_json_text(*saved->start_input_values), R"({"a":2,"b":1})");
  // A first save uses one time for both stamps.
  EXPECT_EQ(saved->created_at, saved->updated_at);

  // A re-save keeps created_at, clears what it leaves out and may move the binding.
  exec("UPDATE process_trigger_bindings SET created_at = '2025-01-01T00:00:00Z'");
  // The version and start inputs are left unset here. The save replaces the whole row, so both
  // become absent where the first save had stored them.
  auto again = input("concurrent");
  again.id = saved->id;
  again.trigger_id = "t2";
  again.enabled = false;
  auto resaved = save_trigger_binding(db(), again);
  ASSERT_TRUE(resaved.has_value()) << resaved.error();
  EXPECT_EQ(resaved->created_at, "2025-01-01T00:00:00Z");
  EXPECT_EQ(resaved->trigger_id, "t2");
  EXPECT_EQ(resaved->process_version, std::nullopt);
  EXPECT_EQ(resaved->start_input_values, std::nullopt);
  EXPECT_EQ(resaved->concurrency_policy, "concurrent");
  EXPECT_FALSE(resaved->enabled);
  // Still one row: the known id updated the binding, and changing its trigger didn't make a second
  // one.
  EXPECT_EQ(text("SELECT COUNT(*) FROM process_trigger_bindings"), "1");
}

TEST_F(TriggerBindingsTest, UnknownTriggersAndProcessesAreRefusedByTheirForeignKeys) {
  auto process = input();
  // Only the process is unknown in this input, and only the trigger in the next, so each foreign
  // key is tested alone.
  process.process_id = "nope";
  EXPECT_EQ(save_trigger_binding(db(), process).error(), "FOREIGN KEY constraint failed");
  auto trigger = input();
  trigger.trigger_id = "nope";
  EXPECT_EQ(save_trigger_binding(db(), trigger).error(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(text("SELECT COUNT(*) FROM process_trigger_bindings"), "0");
}

TEST_F(TriggerBindingsTest, ListsOrderByFoldedTitleOrByAgeAndKeepDisabledBindings) {
  // This binding is saved first but must be listed last for its trigger, so insertion order can't
  // pass the test.
  bind("b-beta", "t1", "p1");
  bind("b-Alpha", "t1", "p2", "skip", false);
  bind("b-alpha", "t1", "p3");
  bind("b-other", "t2", "p1");
  // Saves set their own stamps, which could be equal within a fast test, so fixed times one second
  // apart are written directly.
  exec("UPDATE process_trigger_bindings SET created_at = CASE id WHEN 'b-Alpha' THEN '2026-01-01T00:00:01Z' "
       "WHEN 'b-alpha' THEN '2026-01-01T00:00:02Z' WHEN 'b-other' THEN '2026-01-01T00:00:00Z' "
       "ELSE '2026-01-01T00:00:03Z' END");
  EXPECT_EQ(ids(*list_trigger_bindings_for_trigger(db(), "t1")),
            (std::vector<std::string>{"b-Alpha", "b-alpha", "b-beta"}));
  // "b-other" has the earliest time and belongs to another trigger: the list by process spans
  // triggers and starts with the oldest.
  EXPECT_EQ(ids(*list_trigger_bindings_for_process(db(), "p1")), (std::vector<std::string>{"b-other", "b-beta"}));
  EXPECT_TRUE(list_trigger_bindings_for_trigger(db(), "none")->empty());
}

TEST_F(TriggerBindingsTest, LoadOfAnUnknownIdIsAbsentAndDeleteKeepsTheEvents) {
  // A missing id is a successful load with no value, whereas deleting one is an error. The outer
  // dereference here opens the result, not the binding.
  EXPECT_EQ(*load_trigger_binding(db(), "nope"), std::nullopt);
  EXPECT_EQ(delete_trigger_binding(db(), "nope").error(), "Trigger binding 'nope' was not found");
  bind("b1", "t1", "p1");
  queue_event("e1", "b1", "2026-01-01T00:00:00Z");
  ASSERT_TRUE(delete_trigger_binding(db(), "b1"));
  EXPECT_EQ(*load_trigger_binding(db(), "b1"), std::nullopt);
  // The event outlives its binding: binding_id becomes NULL, while trigger_id still says where the
  // event came from.
  EXPECT_EQ(text("SELECT COALESCE(binding_id, 'NULL') || ':' || trigger_id FROM trigger_events"), "NULL:t1");
}

TEST_F(TriggerBindingsTest, TheRecordIsWrittenWithItsTenKeysInOrder) {
  auto in = input();
  in.id = "b1";
  auto saved = save_trigger_binding(db(), in);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // Both stamps come from the clock, so they are replaced before the whole text is compared.
  saved->created_at = saved->updated_at = "2026-01-01T00:00:00Z";
  // Absent values are written as null, not left out, so a reader finds the same keys for every
  // binding.
  EXPECT_EQ(json::to_json_text(*saved),
            R"({"id":"b1","triggerId":"t1","processId":"p1","processTitle":"beta","processVersion":null,)"
            R"("startInputValues":null,"concurrencyPolicy":"queue","enabled":true,"createdAt":"2026-01-01T00:00:00Z",)"
            R"("updatedAt":"2026-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace morvane::triggers
