/*
 * Checks the two decisions that link an application event to its triggers. select_event_triggers
 * picks candidates by kind, enabled flag and event name, and event_filter_matches then compares a
 * trigger's filter with the event's envelope and payload. Both are called directly on values built
 * in memory.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "triggers/event_triggers.hpp"

namespace morvane::triggers::event_triggers_test {
namespace {

using nlohmann::json;

events::AppEventEnvelope completed(json payload, std::optional<std::string> subject = "proc-1") {
  return {.id = "appevt-1",
          .name = "process.completed",
          .occurred_at = "2026-01-01T00:00:00Z",
          .source = "process",
          .subject_id = std::move(subject),
          .payload = std::move(payload),
          .origin_trigger_event_id = std::nullopt,
          .origin_process_run_id = "run-1"};
}

TEST(EventFilterTest, EveryConditionComparesTypeStrictly) {
  // n is stored as a floating-point number on purpose: plain json equality treats 1 and 1.0 as
  // equal, so the filter needs its own type check to refuse the integer.
  const json payload = {{"processId", "proc-1"}, {"n", 1.0}, {"source", "payload"}, {"list", {1, 2}}};
  struct Case {
    json filter;
    bool matches;
  };
  // Conditions are joined by "and", so one failing member rejects the event. A filter with no
  // conditions, or one that is not an object, matches, whereas a missing payload member fails even
  // against null.
  const std::vector<Case> cases = {
      {json::object(), true},
      {"not an object", true},
      {{{"processId", "proc-1"}}, true},
      {{{"processId", "proc-2"}}, false},
      {{{"missing", nullptr}}, false},
      {{{"n", 1}}, false},
      {{{"n", 1.0}}, true},
      {{{"list", {1, 2}}}, true},
      {{{"list", {2, 1}}}, false},
      // "source" is the envelope's, even beside a payload member of that name.
      {{{"source", "process"}}, true},
      {{{"source", "payload"}}, false},
      {{{"subjectId", "proc-1"}}, true},
      {{{"subjectId", nullptr}}, false},
      {{{"processId", "proc-1"}, {"n", 1}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(event_filter_matches(c.filter, completed(payload)), c.matches) << c.filter;
  // No subject: a subjectId condition fails, even against null.
  EXPECT_FALSE(event_filter_matches({{"subjectId", nullptr}}, completed(payload, std::nullopt)));
  // A payload that is not an object fails every payload condition.
  EXPECT_FALSE(event_filter_matches({{"processId", "proc-1"}}, completed(json::array())));
}

TEST(EventFilterTest, CandidatesAreEnabledEventTriggersOfExactlyThatName) {
  auto trigger = [](const std::string& id, const std::string& kind, json config, bool enabled = true) {
    TriggerRecord t;
    t.id = id;
    t.kind = kind;
    t.config = std::move(config);
    t.enabled = enabled;
    return t;
  };
  // b is disabled, c differs in letter case, d has another kind, e has a name that is not a
  // string, and f has a config that is not an object. g stays in despite its odd filter, because
  // selection does not judge filters.
  const std::vector<TriggerRecord> all = {
      trigger("a", "event", {{"eventName", "process.completed"}}),
      trigger("b", "event", {{"eventName", "process.completed"}}, false),
      trigger("c", "event", {{"eventName", "Process.Completed"}}),
      trigger("d", "interval", {{"eventName", "process.completed"}}),
      trigger("e", "event", {{"eventName", 5}}),
      trigger("f", "event", "process.completed"),
      trigger("g", "event", {{"eventName", "process.completed"}, {"filter", 3}}),
  };
  std::vector<std::string> ids;
  for (const auto& t : select_event_triggers(all, "process.completed")) ids.push_back(t.id);
  // Compares the ids as a list, so the input order must be kept as well.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "g"}));
}

}  // namespace
}  // namespace morvane::triggers::event_triggers_test
