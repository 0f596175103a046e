/*
 * Calls the scheduler pass, the sleep calculation and the handling of application events directly,
 * without a running loop. Rows due long ago carry times in 2020 and rows that must wait carry
 * 2999, so the real clock cannot change which are due. The outcome is read back from the trigger
 * row's flag, status, error and next fire time. For event triggers the number of recorded trigger
 * events tells who fired, because a service without a process runner records the event before the
 * dispatch fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/event_hub.hpp"
#include "trigger_service_fixture.hpp"
#include "triggers/event_triggers.hpp"
#include "triggers/trigger_scheduler.hpp"
#include "utils/time.hpp"

namespace morvane::triggers::trigger_scheduler_test {
namespace {

using nlohmann::json;

class SchedulerPassTest : public testing::TriggerServiceTest {
 protected:
  // A trigger row as a save would leave it, with any config and next time.
  void seed(const std::string& id, const std::string& kind, const json& config, const std::string& next_fire_at) {
    // The values are pasted into the statement, so ids and configurations must not contain a
    // single quote. The id serves as the name too, and updated_at is fixed at the start of 2020.
    exec("INSERT INTO triggers (id, name, kind, config_json, enabled, next_fire_at, created_at, updated_at) VALUES ('" +
         id + "', '" + id + "', '" + kind + "', '" + config.dump() + "', 1, '" + next_fire_at +
         "', '2020-01-01T00:00:00Z', '2020-01-01T00:00:00Z')");
  }
  // Reads the state as flag, status, error and next time, as in "0|failed|broken|none". COALESCE
  // is needed because a single NULL would turn the whole joined text into NULL; a row that does
  // not exist gives "missing".
  std::string row(const std::string& id) {
    return text("SELECT enabled || '|' || COALESCE(last_status, '') || '|' || COALESCE(last_error, '') || '|' || "
                "COALESCE(next_fire_at, 'none') FROM triggers WHERE id = '" + id + "'")
        .value_or("missing");
  }
};

TEST_F(SchedulerPassTest, ATriggerWithoutANextFireTimeIsDisabledAndTheOthersStillFire) {
  // The broken row comes first both by id and by fire time, so a pass that stopped at its first
  // failure in either order would leave the others unfired.
  seed("a-broken", "interval", {{"every", 0}, {"unit", "minutes"}}, "2020-01-01T00:00:00Z");
  seed("b-poll", "polling", {{"every", 1}, {"unit", "minutes"}, {"source", {{"type", "ftp"}}}}, "2020-01-01T00:00:01Z");
  seed("c-valid", "interval", {{"every", 1}, {"unit", "minutes"}}, "2020-01-01T00:00:02Z");
  seed("d-later", "interval", {{"every", 1}, {"unit", "minutes"}}, "2999-01-01T00:00:00Z");

  ASSERT_TRUE(run_scheduler_pass(service(), {}).has_value());
  // A positive interval is required, so no next time can be worked out. The row is switched off,
  // its next time is cleared and the reason is kept in last_error.
  EXPECT_EQ(row("a-broken"), "0|failed|Interval trigger requires a positive 'every' value.|none");
  // A failed observation is recorded and the trigger is polled again later.
  const std::string poll = row("b-poll");
  // The text up to the last bar is fixed; the time after it depends on the clock and is left open.
  EXPECT_EQ(poll.rfind("1|failed|Unsupported polling source type 'ftp'.|", 0), 0u) << poll;
  // The seeded time was in 2020, so its absence shows that the next poll was moved forward.
  EXPECT_EQ(poll.find("|2020-"), std::string::npos) << poll;
  const std::string valid = row("c-valid");
  EXPECT_EQ(valid.rfind("1|fired||", 0), 0u) << valid;
  EXPECT_EQ(valid.find("|2020-"), std::string::npos) << valid;
  // Not due, so the pass leaves the status empty and the time unchanged.
  EXPECT_EQ(row("d-later"), "1|||2999-01-01T00:00:00Z");

  // The next pass finds the broken trigger no longer due.
  ASSERT_TRUE(run_scheduler_pass(service(), {}).has_value());
  EXPECT_EQ(row("a-broken"), "0|failed|Interval trigger requires a positive 'every' value.|none");
}

TEST_F(SchedulerPassTest, ABrokenTriggerSavedAgainMeanwhileKeepsItsNewDefinitionEnabled) {
  seed("t", "interval", {{"every", 1}, {"unit", "minutes"}}, "2020-01-01T00:00:00Z");
  // The last argument is the updated_at the caller saw when it read the trigger. It differs from
  // the stored 2020 time, so the row counts as saved since then: the failure is noted, but the
  // flag and the next time stay.
  ASSERT_TRUE(mark_trigger_unschedulable(db(), "t", "broken", "an older updatedAt").has_value());
  EXPECT_EQ(row("t"), "1|failed|broken|2020-01-01T00:00:00Z");
  // An id without a row is no error either, so a trigger deleted in the meantime does not fail the
  // caller.
  ASSERT_TRUE(mark_trigger_unschedulable(db(), "nobody", "broken", "x").has_value());
}

TEST_F(SchedulerPassTest, TheSleepRunsToTheEarliestNextFireTimeAndAtMostThirtySeconds) {
  // On an error this returns minus one nanosecond, which none of the exact comparisons below can
  // match.
  auto sleep = [&] {
    auto d = scheduler_sleep_duration(service());
    EXPECT_TRUE(d.has_value()) << d.error();
    return d.value_or(std::chrono::nanoseconds(-1));
  };
  // With no trigger at all the sleep is the upper limit of thirty seconds.
  EXPECT_EQ(sleep(), std::chrono::seconds(30));
  // Past the end of the nanosecond clock too.
  seed("later", "interval", {{"every", 1}, {"unit", "minutes"}}, "2999-01-01T00:00:00Z");
  // A signed 64-bit count of nanoseconds since 1970 ends in the year 2262, so 2999 must be capped
  // without overflowing on the way.
  EXPECT_EQ(sleep(), std::chrono::seconds(30));
  seed("in-ten", "interval", {{"every", 1}, {"unit", "minutes"}},
       *format_utc_timestamp(std::chrono::system_clock::now() + std::chrono::seconds(10)));
  // The range allows for the time spent between writing the row and measuring, and for rounding in
  // the timestamp text.
  EXPECT_GT(sleep(), std::chrono::seconds(8));
  EXPECT_LE(sleep(), std::chrono::seconds(10));
  seed("soon", "interval", {{"every", 1}, {"unit", "minutes"}}, "2020-01-01T00:00:00Z");
  // A time already past gives zero, not a negative duration.
  EXPECT_EQ(sleep(), std::chrono::nanoseconds::zero());
  // Compared as text, "0 soon" sorts ahead of any time that starts with 2, so this row becomes the
  // earliest and its time is the one that gets parsed.
  exec("UPDATE triggers SET next_fire_at = '0 soon' WHERE id = 'soon'");
  auto bad = scheduler_sleep_duration(service());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().rfind("Invalid trigger next_fire_at '0 soon': ", 0), 0u) << bad.error();
}

TEST_F(SchedulerPassTest, SubProcessRequestsFireOnlyWhenTheyNameATrigger) {
  add_trigger("trig-1", "Named", true, "process_event");
  events::AppEventEnvelope envelope{.id = "appevt-1",
                                    .name = "process.sub_process",
                                    .occurred_at = "2026-01-01T00:00:00Z",
                                    .source = "process",
                                    .subject_id = "p",
                                    .payload = {{"targetProcessId", "p"}},
                                    .origin_trigger_event_id = std::nullopt,
                                    .origin_process_run_id = "run-1"};
  // The runner's own announcement of a dispatch: nothing to fire, no error.
  EXPECT_TRUE(handle_app_event_for_triggers(service(), {}, envelope).has_value());
  struct Case {
    json trigger_id;
    std::string error;
  };
  // A key holding null is an error, while the envelope above without the key was accepted. A wrong
  // type and null give the same message; an unknown id gets its own.
  for (const auto& c : {Case{5, "Sub-process event is missing triggerId"},
                        Case{nullptr, "Sub-process event is missing triggerId"},
                        Case{"trig-gone", "Trigger 'trig-gone' was not found"}}) {
    envelope.payload["triggerId"] = c.trigger_id;
    auto handled = handle_app_event_for_triggers(service(), {}, envelope);
    ASSERT_FALSE(handled.has_value()) << c.trigger_id;
    EXPECT_EQ(handled.error(), c.error);
  }
  // A trigger without bindings fires nothing, whatever its kind.
  envelope.payload["triggerId"] = "trig-1";
  // Succeeds although the service has no process runner, because without bindings nothing reaches
  // the dispatch.
  EXPECT_TRUE(handle_app_event_for_triggers(service(), {}, envelope).has_value());
}


// Event triggers bound to processes of their own, on a service that cannot
// start runs: each firing records its event, then fails at dispatch.
class EventHandlingTest : public testing::TriggerServiceTest {
 protected:
  // The base class goes first, since the processes are added to the database it prepares.
  void SetUp() override {
    TriggerServiceTest::SetUp();
    for (const char* p : {"p1", "p2", "p3"}) add_process(p);
  }
  // Adds the trigger, then writes its configuration by SQL, and returns the binding's id so that a
  // test can queue an event under it. By default the trigger listens for the completion event that
  // completed() builds.
  std::string event_trigger(const std::string& id, const std::string& name, const std::string& process,
                            json config = {{"eventName", "process.completed"}}) {
    add_trigger(id, name, true, "event");
    exec("UPDATE triggers SET config_json = '" + config.dump() + "' WHERE id = '" + id + "'");
    return bind("bind-" + id, id, process).id;
  }
  std::vector<std::string> event_counts() {
    // The inner count gives 0 for a trigger without events, so every trigger appears in the
    // result, in order of id.
    return column("SELECT t.id || ':' || (SELECT COUNT(*) FROM trigger_events e WHERE e.trigger_id = t.id) "
                  "FROM triggers t ORDER BY t.id");
  }
  events::AppEventEnvelope completed(std::optional<std::string> origin = std::nullopt) {
    return {.id = "appevt-1",
            .name = "process.completed",
            .occurred_at = "2026-01-01T00:00:00Z",
            .source = "process",
            .subject_id = "p1",
            .payload = {{"processId", "p1"}},
            .origin_trigger_event_id = std::move(origin),
            .origin_process_run_id = "run-1"};
  }
};

TEST_F(EventHandlingTest, AFailedFiringDoesNotKeepTheCandidatesAfterItFromFiring) {
  event_trigger("trig-a", "A", "p1");
  event_trigger("trig-b", "B", "p2");
  event_trigger("trig-c", "C", "p3");
  auto handled = handle_app_event_for_triggers(service(), {}, completed());
  ASSERT_FALSE(handled.has_value());
  EXPECT_EQ(handled.error(), "The process runner cannot start runs.");
  // One event for each trigger, although every dispatch failed: the loop goes on after an error
  // and returns the error only at the end.
  EXPECT_EQ(event_counts(), (std::vector<std::string>{"trig-a:1", "trig-b:1", "trig-c:1"}));
}

TEST_F(EventHandlingTest, AnEventOfATriggersOwnFiringSkipsOnlyThatTrigger) {
  const std::string own = event_trigger("trig-a", "A", "p1");
  event_trigger("trig-b", "B", "p2");
  // This event belongs to trig-a, so its count is already 1 before anything is handled.
  queue_event("evt-origin", own, "2026-01-01T00:00:00Z");
  exec("UPDATE trigger_events SET status = 'succeeded' WHERE id = 'evt-origin'");

  (void)handle_app_event_for_triggers(service(), {}, completed("evt-origin"));
  // trig-a stays at its one prepared event, while trig-b goes from 0 to 1.
  EXPECT_EQ(event_counts(), (std::vector<std::string>{"trig-a:1", "trig-b:1"}));
  // An origin nobody knows skips nothing.
  (void)handle_app_event_for_triggers(service(), {}, completed("evt-unknown"));
  // The unknown origin leads to no trigger, so both counts go up by one.
  EXPECT_EQ(event_counts(), (std::vector<std::string>{"trig-a:2", "trig-b:2"}));
  // With allowSelfTrigger set, the origin that was skipped at first now fires trig-a as well,
  // taking it from 2 to 3.
  exec("UPDATE triggers SET config_json = '{\"eventName\":\"process.completed\",\"allowSelfTrigger\":true}' "
       "WHERE id = 'trig-a'");
  (void)handle_app_event_for_triggers(service(), {}, completed("evt-origin"));
  EXPECT_EQ(event_counts(), (std::vector<std::string>{"trig-a:3", "trig-b:3"}));
}

}  // namespace
}  // namespace morvane::triggers::trigger_scheduler_test
