/*
 * Compares the JSON text written directly from delegation records with the JSON values built from
 * the same records. Helpers fill tasks and events with awkward strings and extreme numbers, with
 * optional fields set or left out, and a shared check parses the text back and compares it in two
 * ways. Event pages are also written from payloads already in column text, which must give the
 * same result as payloads held as values. Since comparing values ignores key order, a separate
 * test pins the order by name.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "delegation/delegation_records.hpp"
#include "delegation/delegation_rows.hpp"
#include "delegation/stored_reads.hpp"
#include "utils/json/codec.hpp"

namespace morvane::delegation {
namespace {

using Json = nlohmann::json;
using nlohmann::ordered_json;

// The texts the cases put into every text field: escapes at both ends and
// past a word, control bytes, non-ASCII, and lengths on each side of the
// writer's short and long paths.
const std::vector<std::string> kTexts = {
    "",
    "a",
    "\"",
    "ab\\",
    "tab\there",
    std::string("nul\0byte", 8),
    "é",
    "日本語 ✓",
    "😀 smile 😀 smile!",
    "plain text of more than sixteen bytes",
    std::string(23, 'x') + "\"" + std::string(9, 'y') + "\n",
    "\x01\x1f\x7f/",
};

// Puts the given text and number into many fields at once, so one call tests their escaping and
// formatting in several positions. Without filled, the optional fields keep their defaults, which
// covers the way absent values are written.
DelegationTask task_with(const std::string& text, std::int64_t number, bool filled) {
  DelegationTask task;
  // The prefix moves the characters that need escaping further into the string than in the fields
  // holding the bare text.
  task.id = "delegation-task-" + text;
  task.plan_id = text;
  task.objective = text;
  task.assigned_capability_id = "local-agent:default";
  task.delegation_mode = "local";
  task.context_policy = text;
  task.allowed_capability_ids = {text, "b"};
  task.approval_level = "none";
  task.status = "ready";
  task.max_tokens = number;
  task.created_at = "2026-01-01T00:00:00Z";
  task.updated_at = text;
  if (filled) {
    task.parent_task_id = text;
    task.context_turns = number;
    // The text serves as an object key here, so keys go through the same escaping checks as
    // values.
    task.output_schema = Json{{"type", "object"}, {text, nullptr}};
    task.completion_criteria = {Json(text), Json::array({1, -2, 0.5})};
    task.max_cost_micros = number;
    // The largest unsigned 64-bit number does not fit a signed one, so a writer that narrowed it
    // would be caught.
    task.result = Json{{"n", std::numeric_limits<std::uint64_t>::max()}, {"d", 1e300}, {"e", Json::object()}};
    task.error_message = text;
    task.started_at = text;
  }
  return task;
}

// An event that is not filled has no task id and a null payload; a filled one carries the text as
// a payload key and inside a nested list.
DelegationEvent event_with(const std::string& text, std::int64_t number, bool filled) {
  DelegationEvent event;
  event.sequence = number;
  event.id = text;
  event.plan_id = "p";
  if (filled) event.task_id = text;
  event.event_type = text;
  event.payload = filled ? Json{{text, number}, {"list", Json::array({text, nullptr, true})}} : Json(nullptr);
  event.created_at = text;
  return event;
}

// The text of a record must say what its value form says, field for field,
// with the keys in declared order and the same escapes as the library's own
// writer (only the quote, the backslash and control bytes).
template <class T>
void expect_text_matches_value(const T& record, const std::string& what) {
  auto text = morvane::json::to_json_string(record);
  ASSERT_TRUE(text.has_value()) << what;
  const ordered_json ordered = ordered_json::parse(*text);
  // Parsing into the ordered type keeps the keys as written, so dumping it again must reproduce
  // the text byte for byte. Extra spaces, different escapes or a repeated key would show up here.
  EXPECT_EQ(ordered.dump(), *text) << what;
  // The default JSON type sorts its keys, so this compares names and contents regardless of order.
  EXPECT_EQ(Json::parse(*text), morvane::json::to_json_value(record)) << what;
}

TEST(DelegationRecordText, SnapshotsAndEventPagesWriteWhatTheirValuesHold) {
  const std::vector<std::int64_t> numbers = {0, -1, std::numeric_limits<std::int64_t>::max(),
                                             std::numeric_limits<std::int64_t>::min()};
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    const std::string& text = kTexts[i];
    // The remainder pairs each text with one of four numbers: case 5 gets -1, case 7 the smallest
    // 64-bit value.
    const std::int64_t number = numbers[i % numbers.size()];
    const bool filled = i % 2 == 1;
    const std::string what = "case " + std::to_string(i);

    DelegationPlanSnapshot snapshot;
    snapshot.plan.id = text;
    snapshot.plan.root_run_id = "r1";
    if (filled) snapshot.plan.conversation_id = text;
    snapshot.plan.objective = text;
    snapshot.plan.max_active_tasks = number;
    snapshot.latest_event_sequence = number;
    // Tasks of both kinds appear in every snapshot, whatever the parity of the case; an even case
    // gives unfilled, filled, filled.
    for (const bool task_filled : {filled, !filled, true}) snapshot.tasks.push_back(task_with(text, number, task_filled));
    expect_text_matches_value(snapshot, what);
    expect_text_matches_value(std::optional<DelegationPlanSnapshot>{}, what);

    std::vector<DelegationEvent> page;
    // Five neighbouring texts wrap round the end of the list, so case 10 uses texts 10, 11, 0, 1
    // and 2. Events at even positions are filled.
    for (std::size_t n = 0; n < 5; ++n) page.push_back(event_with(kTexts[(i + n) % kTexts.size()], number, n % 2 == 0));
    expect_text_matches_value(page, what);

    // The same page with its payloads as the column stores them.
    std::vector<StoredDelegationEvent> stored;
    for (const auto& event : page) {
      // The payload goes through the column writer first, as it would before being stored. The
      // braces fill the struct by position, so they depend on its field order.
      stored.push_back({event.sequence, event.id, event.plan_id, event.task_id, event.event_type,
                        stored_json_column(json_value_to_text(event.payload).value()), event.created_at});
    }
    EXPECT_EQ(morvane::json::to_json_string(stored), morvane::json::to_json_string(page)) << what;
  }
  expect_text_matches_value(std::vector<DelegationEvent>{}, "empty page");
}

TEST(DelegationRecordText, KeysFollowTheDeclaredOrder) {
  DelegationEvent event = event_with("x", 7, true);
  // An ordered parse is essential, as the default type would sort the keys and hide their written
  // order. The second element is examined below, so the order is checked past the start of the
  // array.
  const ordered_json written = ordered_json::parse(*morvane::json::to_json_string(std::vector<DelegationEvent>{event, event}));
  ASSERT_EQ(written.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : written[1].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"sequence", "id", "planId", "taskId", "eventType", "payload", "createdAt"}));
}

}  // namespace
}  // namespace morvane::delegation
