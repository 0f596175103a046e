/*
 * Checks how trigger events are stored and read back, and how trigger records are written as JSON.
 * Events go in through the insert operation where its result matters, and as raw rows where fixed
 * times or many rows are needed. The returned records are compared with the stored columns, so a
 * value lost on either side shows up. The lists are checked for their limit, order and filter, and
 * for what remains after a trigger is deleted.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "trigger_db_fixture.hpp"

namespace morvane::triggers {
namespace {

class TriggerEventsTest : public testing::TriggerDbTest {
 protected:
  // The base setup must run first, then the process and trigger, because the binding refers to
  // both. Their names are chosen to show up in the joined fields of an event.
  void SetUp() override {
    TriggerDbTest::SetUp();
    add_process("p1", "Report");
    add_trigger("t1", "Nightly");
    bind("b1", "t1", "p1");
  }

  // Builds an event for the binding from the setup, with only the payload left to the caller.
  // Tests change one field of the copy to provoke a single refusal.
  static NewTriggerEvent fired(std::optional<nlohmann::json> payload) {
    return NewTriggerEvent{.trigger_id = "t1",
                           .binding_id = "b1",
                           .process_id = "p1",
                           .process_version = std::nullopt,
                           .status = "queued",
                           .source_kind = "test",
                           .source_event_name = "trigger.test",
                           .payload = std::move(payload),
                           .origin_trigger_event_id = std::nullopt,
                           .origin_process_run_id = std::nullopt};
  }
};

TEST_F(TriggerEventsTest, InsertReturnsTheFullRecordAndKeepsANullPayloadApartFromNone) {
  // Here the payload is present and holds a JSON null; further down it is absent. The two must not
  // collapse into one, since both would look like null in the written record.
  auto with_null = insert_trigger_event(db(), fired(nlohmann::json(nullptr)));
  ASSERT_TRUE(with_null.has_value()) << with_null.error();
  EXPECT_EQ(with_null->id.rfind("tevt-", 0), 0u) << with_null->id;
  // Neither name is part of the input, so the returned record must have been filled from the
  // trigger's and the process's rows.
  EXPECT_EQ(with_null->trigger_name, "Nightly");
  EXPECT_EQ(with_null->process_title, "Report");
  EXPECT_EQ(with_null->status, "queued");
  EXPECT_EQ(with_null->process_run_id, std::nullopt);
  EXPECT_EQ(json::to_json_value(*with_null)["payload"], nullptr);
  auto without = insert_trigger_event(db(), fired(std::nullopt));
  ASSERT_TRUE(without.has_value()) << without.error();
  // The present null is stored as the four-letter text "null", while the absent payload is an SQL
  // NULL, which the helper returns as no value.
  EXPECT_EQ(text("SELECT payload_json FROM trigger_events WHERE id = '" + with_null->id + "'"), "null");
  EXPECT_EQ(text("SELECT payload_json FROM trigger_events WHERE id = '" + without->id + "'"), std::nullopt);
  // The input has neither of these columns, so a new event starts with both at zero.
  EXPECT_EQ(text("SELECT attempt || ':' || available_at FROM trigger_events WHERE id = '" + without->id + "'"), "0:0");

  // Keys are sorted at each level, not just the outermost: z, a becomes a, z, and inside it d, c
  // becomes c, d.
  auto payload = insert_trigger_event(db(), fired(nlohmann::json::parse(R"({"z":1,"a":{"d":2,"c":3}})")));
  ASSERT_TRUE(payload.has_value()) << payload.error();
  EXPECT_EQ(text("SELECT payload_json FROM trigger_events WHERE id = '" + payload->id + "'"),
            R"({"a":{"c":3,"d":2},"z":1})");
  // Reading the event by id parses the stored text back into a JSON value, so the payload must
  // survive the round trip.
  auto loaded = load_trigger_event(db(), payload->id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->payload, nlohmann::json::parse(R"({"a":{"c":3,"d":2},"z":1})"));
}

TEST_F(TriggerEventsTest, TheTableRefusesBadStatusesAndUnknownTriggers) {
  auto bad = fired(std::nullopt);
  // Only the case of the first letter is wrong. The insert passes it on, and the table's own
  // constraint refuses it.
  bad.status = "Queued";
  auto refused = insert_trigger_event(db(), bad);
  ASSERT_FALSE(refused.has_value());
  // SQLite adds details of the constraint after this text, so only the fixed part is looked for.
  EXPECT_NE(refused.error().find("CHECK constraint failed"), std::string::npos) << refused.error();
  auto unknown = fired(std::nullopt);
  unknown.trigger_id = "nope";
  EXPECT_EQ(insert_trigger_event(db(), unknown).error(), "FOREIGN KEY constraint failed");
  // Neither refused insert may leave a row behind.
  EXPECT_EQ(text("SELECT COUNT(*) FROM trigger_events"), "0");
  EXPECT_EQ(load_trigger_event(db(), "nope").error(), "Trigger event 'nope' was not found");
}

TEST_F(TriggerEventsTest, ListGivesTheNewest200ByCreatedAtOfOneTriggerOrAll) {
  // Makes 201 events, one more than the list returns, each a second later than the one before.
  // Integer division splits the counter into minutes and seconds: 201 becomes 00:03:21.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 201) "
       "INSERT INTO trigger_events (id, trigger_id, binding_id, process_id, status, source_kind, created_at) "
       "SELECT printf('e%03d', i), 't1', 'b1', 'p1', 'queued', 'interval', "
       "printf('2026-01-01T00:%02d:%02dZ', i / 60, i % 60) FROM n");
  auto all = list_trigger_event_records(db(), std::nullopt);
  ASSERT_TRUE(all.has_value()) << all.error();
  ASSERT_EQ(all->size(), 200u);
  // The newest event comes first. With 200 of 201 returned, the oldest, e001, is the one dropped,
  // so the list ends at e002.
  EXPECT_EQ(all->front().id, "e201");
  EXPECT_EQ(all->back().id, "e002");
  EXPECT_EQ(list_trigger_event_records(db(), std::string("t1"))->size(), 200u);
  // An empty id is a filter that matches nothing; only an absent one asks for the events of all
  // triggers.
  EXPECT_TRUE(list_trigger_event_records(db(), std::string(""))->empty());

  // Deleting the trigger keeps its events in the full list only.
  ASSERT_TRUE(delete_trigger_row(db(), "t1"));
  // Deletion clears the events' trigger_id, so the old id no longer finds them, though all the
  // rows remain.
  EXPECT_TRUE(list_trigger_event_records(db(), std::string("t1"))->empty());
  const auto kept = list_trigger_event_records(db(), std::nullopt);
  ASSERT_EQ(kept->size(), 200u);
  // With the link gone there is no trigger to take a name from, so the name must be absent and the
  // event must still be listed.
  EXPECT_EQ(kept->front().trigger_id, std::nullopt);
  EXPECT_EQ(kept->front().trigger_name, std::nullopt);
}

TEST_F(TriggerEventsTest, RemoteDeliveryLookupFindsOnlyRemoteEventsOldestFirst) {
  // The later event is inserted first, so insertion order can't pass for age. The row 'x' has the
  // same origin and is the oldest, so only its source kind can exclude it.
  exec("INSERT INTO trigger_events (id, trigger_id, process_id, status, source_kind, origin_trigger_event_id, "
       "created_at) VALUES ('r2', 't1', 'p1', 'queued', 'remote', 'd1', '2026-01-01T00:00:02Z'), "
       "('r1', 't1', 'p1', 'queued', 'remote', 'd1', '2026-01-01T00:00:01Z'), "
       "('x', 't1', 'p1', 'queued', 'event', 'd1', '2026-01-01T00:00:00Z')");
  auto found = list_remote_delivery_events(db(), "d1");
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].id, "r1");
  EXPECT_EQ((*found)[1].id, "r2");
  // An unknown delivery gives an empty list, not an error, so a caller can tell by the size that
  // nothing was recorded for it.
  EXPECT_TRUE(list_remote_delivery_events(db(), "d2")->empty());
}

TEST_F(TriggerEventsTest, ThreeRecordsAreWrittenWithTheirKeysInDeclaredOrder) {
  // The configuration is given with `unit` before `every` and is written with `every` first: JSON
  // values inside a record have sorted keys, while the record's own keys keep their declared
  // order.
  const TriggerRecord trigger{.id = "t",
                              .name = "N",
                              .kind = "interval",
                              .config = nlohmann::json::parse(R"({"unit":"seconds","every":5})"),
                              .enabled = true,
                              .last_fired_at = std::nullopt,
                              .next_fire_at = "2026-01-01T00:00:05Z",
                              .last_status = std::nullopt,
                              .last_error = std::nullopt,
                              .connected_process_count = 2,
                              .created_at = "c",
                              .updated_at = "u"};
  // Absent times, status and error are written as null, so the set of keys doesn't depend on what
  // the trigger has done.
  EXPECT_EQ(json::to_json_text(trigger),
            R"({"id":"t","name":"N","kind":"interval","config":{"every":5,"unit":"seconds"},"enabled":true,)"
            R"("lastFiredAt":null,"nextFireAt":"2026-01-01T00:00:05Z","lastStatus":null,"lastError":null,)"
            R"("connectedProcessCount":2,"createdAt":"c","updatedAt":"u"})");

  // Version and start inputs are set here, which shows them written as a text and as a nested
  // object, not as JSON inside a string.
  const TriggerBindingRecord binding{.id = "b",
                                     .trigger_id = "t",
                                     .process_id = "p",
                                     .process_title = "P",
                                     .process_version = "v1",
                                     .start_input_values = nlohmann::json::parse(R"({"x":1})"),
                                     .concurrency_policy = "skip",
                                     .enabled = false,
                                     .created_at = "c",
                                     .updated_at = "u"};
  EXPECT_EQ(json::to_json_text(binding),
            R"({"id":"b","triggerId":"t","processId":"p","processTitle":"P","processVersion":"v1",)"
            R"("startInputValues":{"x":1},"concurrencyPolicy":"skip","enabled":false,"createdAt":"c","updatedAt":"u"})");

  auto event = insert_trigger_event(db(), fired(nlohmann::json{{"test", true}}));
  ASSERT_TRUE(event.has_value()) << event.error();
  // The id and creation time differ on each run, so both are replaced before the whole text is
  // compared. The rest comes from the database and is left as loaded.
  event->id = "e";
  event->created_at = "c";
  // A queued event has no run, dispatch time or finish time yet, and each of these is still
  // written, as null.
  EXPECT_EQ(json::to_json_text(*event),
            R"({"id":"e","triggerId":"t1","bindingId":"b1","triggerName":"Nightly","processId":"p1",)"
            R"("processTitle":"Report","processVersion":null,"processRunId":null,"status":"queued",)"
            R"("sourceKind":"test","sourceEventName":"trigger.test","payload":{"test":true},"error":null,)"
            R"("originTriggerEventId":null,"originProcessRunId":null,"createdAt":"c","dispatchedAt":null,)"
            R"("finishedAt":null})");
}

}  // namespace
}  // namespace morvane::triggers
