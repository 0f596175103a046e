/*
 * Checks how three kinds of memory record are read: planner memory, journal progress and
 * compaction summary metadata. For each, the tests fix which members may be missing, which unknown
 * members are tolerated and the exact error text with its position. Planner memory also has a
 * loader for a stored column that may be blank. Journal progress is tested further for what
 * happens to it when the task changes and when new evidence is noted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/compaction_summary_metadata.hpp"
#include "records/journal_progress.hpp"
#include "records/planner_memory.hpp"
#include "utils/json/codec.hpp"

namespace morvane::records {
namespace {

struct MemoryCase {
  std::string text;
  std::string error;  // empty: reads
};

TEST(PlannerMemory, DefaultsAndWrittenForm) {
  auto empty = parse_planner_memory("{}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(serialize_planner_memory(*empty),
            R"({"version":0,"records":[],"historyRefs":[],"goal":null,"latestUserIntent":null,"confirmedFacts":[],)"
            R"("decisions":[],"openLoops":[],"artifactRefs":[],"pendingApprovals":[]})");

  // 255 is the largest version a u8 holds. The unknown key is ignored at this level, though an
  // unknown key inside a record is refused, and the missing supersedes reads as an empty list.
  const std::string with_record =
      R"({"version":255,"records":[{"id":"r","category":"next_action","text":"t","sourceId":"m","start":0,"end":1,)"
      R"("sourceHash":"h"}],"goal":"g","unknownKey":{"id":1}})";
  auto read = parse_planner_memory(with_record);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->version, 255);
  ASSERT_EQ(read->records.size(), 1u);
  EXPECT_EQ(read->records[0].category, MemoryCategory::NextAction);
  EXPECT_EQ(json::to_json_text(read->records[0]),
            R"({"id":"r","category":"next_action","text":"t","sourceId":"m","start":0,"end":1,"sourceHash":"h",)"
            R"("supersedes":[]})");

  // The memory may also be a list in member order: version, records, historyRefs, goal,
  // latestUserIntent. The five members after these may be left off.
  auto positional = parse_planner_memory(R"([1,[],[],null,null])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->version, 1);
}

TEST(PlannerMemory, Refusals) {
  const std::string record = R"("id":"r","category":"fact","text":"t","sourceId":"m","start":0,"end":1)";
  // Positions point at the last character of the offending token: in {"version":256} the digits
  // fill columns 12 to 14, hence 14. A missing field is reported at the closing brace. For [1] the
  // length 3 is not the size of the list but the index of goal, the first member a list must hold;
  // records and historyRefs before it may be left out.
  const std::vector<MemoryCase> cases = {
      {R"({"version":256})", "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {R"({"goal":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"goal":"a","goal":"b"})", "duplicate field `goal` at line 1 column 18"},
      {R"([1])", "invalid length 3, expected struct PlannerMemory with 10 elements at line 1 column 3"},
      {R"({"records":[{)" + record + R"(}]})", "missing field `sourceHash` at line 1 column 84"},
      {R"({"records":[{)" + record + R"(,"sourceHash":"h","extra":1}]})",
       "unknown field `extra`, expected one of `id`, `category`, `text`, `sourceId`, `start`, `end`, `sourceHash`, "
       "`supersedes` at line 1 column 108"},
      {R"({"records":[{"id":"r","category":"Fact"}]})",
       "unknown variant `Fact`, expected one of `requirement`, `constraint`, `fact`, `decision`, `unresolved_work`, "
       "`completed_action`, `failed_attempt`, `next_action` at line 1 column 39"},
  };
  for (const auto& c : cases) {
    auto read = parse_planner_memory(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

TEST(PlannerMemory, StoredColumn) {
  // Blank text counts as no memory, the same as a missing column.
  for (const std::optional<std::string_view> blank :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
        std::optional<std::string_view>{" \n\t "}}) {
    auto read = load_stored_planner_memory(blank);
    // The result has two layers: the outer one says whether reading worked, the inner one whether
    // there was any memory. Testing only the outer one would take a blank column for a stored
    // memory.
    ASSERT_TRUE(read);
    EXPECT_FALSE(*read);
  }
  auto present = load_stored_planner_memory(R"({"goal":"g"})");
  ASSERT_TRUE(present && *present);
  EXPECT_EQ((*present)->goal, "g");
  auto bad = load_stored_planner_memory("{");
  ASSERT_FALSE(bad);
  // The column is one past the end of the one-character text, where the closing brace was
  // expected.
  EXPECT_EQ(bad.error(), "unterminated object at line 1 column 2");
}

TEST(JournalProgress, FormAndRefusals) {
  // A negative through is valid, whereas stagnant is unsigned and refuses -1 below. The unknown
  // key is dropped on writing.
  auto read = parse_progress_payload(R"({"task_seq":4,"through":-2,"stagnant":1,"seen":["a"],"other":0})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(serialize_progress(*read), R"({"task_seq":4,"through":-2,"stagnant":1,"seen":["a"]})");
  // None of the members left out here has a default, not even the seen list, so older or partial
  // text fails and does not restart the counts at zero.
  const std::vector<MemoryCase> cases = {
      {R"({"task_seq":1,"through":1,"seen":[]})",
       "context.recoverable: invalid journal data: missing field `stagnant` at line 1 column 36"},
      {R"({"task_seq":1,"through":1,"stagnant":-1,"seen":[]})",
       "context.recoverable: invalid journal data: invalid value: integer `-1`, expected u64 at line 1 column 39"},
      {R"({"task_seq":1,"through":1,"stagnant":0})",
       "context.recoverable: invalid journal data: missing field `seen` at line 1 column 39"},
  };
  for (const auto& c : cases) {
    auto bad = parse_progress_payload(c.text);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_EQ(bad.error(), c.error) << c.text;
  }
}

TEST(JournalProgress, TaskChangeStartsAfreshAndSeenKeepsTheNewest) {
  const Progress stored{.task_seq = 3, .through = 9, .stagnant = 2, .seen = {"x"}};
  EXPECT_EQ(progress_for_task(stored, 3), stored);
  // A different task discards the old counts and evidence, and through starts at the new task's
  // own number, 12, not at 0 or the old 9.
  EXPECT_EQ(progress_for_task(stored, 12), (Progress{.task_seq = 12, .through = 12, .stagnant = 0, .seen = {}}));
  EXPECT_EQ(progress_for_task(std::nullopt, 0), Progress{});

  Progress progress;
  // The 65 distinct entries f0 to f64 are one more than the list keeps, so adding f64 pushes out
  // f0 and f1 becomes the oldest.
  for (int i = 0; i < 65; ++i) EXPECT_TRUE(note_progress_evidence(progress, "f" + std::to_string(i)));
  ASSERT_EQ(progress.seen.size(), 64u);
  EXPECT_EQ(progress.seen.front(), "f1");
  EXPECT_EQ(progress.seen.back(), "f64");
  // An entry still in the list is not new evidence: the call returns false and the list keeps its
  // size.
  EXPECT_FALSE(note_progress_evidence(progress, "f30"));
  EXPECT_EQ(progress.seen.size(), 64u);
}

TEST(CompactionSummaryMetadata, PresenceClasses) {
  const std::string base =
      R"("stableSourceId":"s","sourceIntentKey":"k","summaryVersion":1,"summaryKind":"tool","triggerReason":"r",)"
      R"("losslessArtifactRef":"a","createdAt":"t")";
  // The members fall into three classes: optional ones that stay unset, lists that default to
  // empty, and payload, whose key must be there although its value may be null.
  auto read = json::from_json_text<CompactionSummaryArtifactMetadata>("{" + base + R"(,"payload":null})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->tool_name);
  EXPECT_FALSE(read->rollover_generation);
  EXPECT_TRUE(read->replaced_artifact_ids.empty());
  EXPECT_TRUE(read->payload.is_null());
  auto no_payload = json::from_json_text<CompactionSummaryArtifactMetadata>("{" + base + "}");
  ASSERT_FALSE(no_payload);
  // Column 146 is the closing brace: 1 for the opening brace, 144 for the base text, and 1 more.
  EXPECT_EQ(no_payload.error(), "missing field `payload` at line 1 column 146");
}

}  // namespace
}  // namespace morvane::records
