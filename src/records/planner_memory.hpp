/*
 * Describes the planner memory of a conversation and how it is read from JSON. A memory combines
 * categorized records, each tied to a range of a source text, with plain lists of strings and two
 * optional texts. Most keys may be missing, but the records inside are strict, so one unknown key
 * in a record fails the whole memory. Loading from the column adds the rule for absent and blank
 * text on top of the plain parser.
 */
#pragma once

// The structured memory earlier versions kept beside a conversation. It is
// only read now: once, when the conversation's history enters the run journal.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json/record.hpp"

namespace morvane::records {

enum class MemoryCategory {
  Requirement,
  Constraint,
  Fact,
  Decision,
  UnresolvedWork,
  CompletedAction,
  FailedAttempt,
  NextAction
};

// Names are listed in enumerator order; inserting a category in the middle means inserting its
// name at the same place.
constexpr auto json_enum(json::Of<MemoryCategory>) {
  return json::unit_enum<MemoryCategory>("MemoryCategory",
                                         {"requirement", "constraint", "fact", "decision", "unresolved_work",
                                          "completed_action", "failed_attempt", "next_action"});
}

struct MemoryRecord {
  std::string id;
  // The initial value matters only for records built in code: the category key has no default when
  // reading.
  MemoryCategory category = MemoryCategory::Fact;
  std::string text;
  std::string source_id;
  // With the exclusive end, start 4 and end 9 cover five characters, 4 to 8. The unit is
  // characters, not bytes, so the offsets cannot index a UTF-8 string directly once it holds
  // non-ASCII text. Nothing here checks that start is not past end.
  std::uint64_t start = 0;  // in characters of the source text
  std::uint64_t end = 0;    // exclusive
  std::string source_hash;
  std::vector<std::string> supersedes;

  friend bool operator==(const MemoryRecord&, const MemoryRecord&) = default;
};

// Refuses unknown keys, unlike the planner memory around it.
inline auto json_record(json::Of<MemoryRecord>) {
  using R = MemoryRecord;
  // Only supersedes may be missing, which gives an empty list.
  return json::record<R>("MemoryRecord", json::field(&R::id, "id"), json::field(&R::category, "category"),
                         json::field(&R::text, "text"), json::field(&R::source_id, "sourceId"),
                         json::field(&R::start, "start"), json::field(&R::end, "end"),
                         json::field(&R::source_hash, "sourceHash"),
                         json::field(&R::supersedes, "supersedes").or_default())
      .strict();
}

struct PlannerMemory {
  // A missing version key reads as 0, so text without a version can be told from any that gives a
  // higher one.
  std::uint8_t version = 0;
  std::vector<MemoryRecord> records;
  std::vector<std::string> history_refs;
  // Empty optionals keep an absent goal or intent distinct from an empty text.
  std::optional<std::string> goal;
  std::optional<std::string> latest_user_intent;
  std::vector<std::string> confirmed_facts;
  std::vector<std::string> decisions;
  std::vector<std::string> open_loops;
  std::vector<std::string> artifact_refs;
  std::vector<std::string> pending_approvals;

  friend bool operator==(const PlannerMemory&, const PlannerMemory&) = default;
};

// The version and the lists fall back to their defaults when their keys are missing. The goal and
// the latest intent are declared without or_default().
inline auto json_record(json::Of<PlannerMemory>) {
  using R = PlannerMemory;
  return json::record<R>("PlannerMemory", json::field(&R::version, "version").or_default(),
                         json::field(&R::records, "records").or_default(),
                         json::field(&R::history_refs, "historyRefs").or_default(), json::field(&R::goal, "goal"),
                         json::field(&R::latest_user_intent, "latestUserIntent"),
                         json::field(&R::confirmed_facts, "confirmedFacts").or_default(),
                         json::field(&R::decisions, "decisions").or_default(),
                         json::field(&R::open_loops, "openLoops").or_default(),
                         json::field(&R::artifact_refs, "artifactRefs").or_default(),
                         json::field(&R::pending_approvals, "pendingApprovals").or_default());
}

std::string serialize_planner_memory(const PlannerMemory& memory);
// Plain parse with no exception for blank text; use load_stored_planner_memory for the column.
std::expected<PlannerMemory, std::string> parse_planner_memory(std::string_view text);

// The stored column: NULL, empty or blank text means no memory; any other
// text must read.
std::expected<std::optional<PlannerMemory>, std::string> load_stored_planner_memory(
    const std::optional<std::string_view>& planner_memory_json);

}  // namespace morvane::records
