#include "process/process_edit_batch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "file_access/file_access_db_fixture.hpp"

namespace morvane::process::process_edit_batch_test {
namespace {

using nlohmann::json;
using records::ProcessEditCommand;


// Spaced, keys out of order, one id twice, a key the board record does not read.
constexpr const char* kStoredDraft =
    R"({ "nodes": [ {"y": 0, "x": 0, "type": "terminal", "label": "Start", "id": "terminal-start"},)"
    R"( {"id": "a", "type": "decision", "label": "A1", "x": 1, "y": 1, "width": 40},)"
    R"( {"id": "b", "type": "decision", "label": "B", "x": 2, "y": 2},)"
    R"( {"id": "a", "type": "decision", "label": "A2", "x": 3, "y": 3},)"
    R"( {"id": "terminal-stop", "type": "terminal", "label": "Stop", "x": 4, "y": 4} ],)"
    R"( "edges": [ {"id": "e1", "from": "terminal-start", "to": "a", "fromAnchor": "out", "toAnchor": "in"},)"
    R"( {"id": "e2", "from": "a", "to": "b", "fromAnchor": "out", "toAnchor": "in"},)"
    R"( {"id": "e3", "from": "b", "to": "terminal-stop", "fromAnchor": "out", "toAnchor": "in"} ] })";

json node(const std::string& id, const std::string& label, int x) {
  return {{"id", id}, {"type", "decision"}, {"label", label}, {"x", x}, {"y", 0}};
}

json edge(const std::string& id, const std::string& from, const std::string& to) {
  return {{"id", id}, {"from", from}, {"to", to}, {"fromAnchor", "out"}, {"toAnchor", "in"}};
}

struct Step {
  std::vector<ProcessEditCommand> commands;
  bool refused = false;
};

// Every kind of command, on first matches of a repeated id, with a refused
// batch between applied ones, and changes that lengthen and shorten items of
// both lists in one batch.
std::vector<Step> steps() {
  using namespace records;
  return {
      {{MoveNodeCommand{"a", 10, 11}}},
      {{ResizeNodeCommand{"a", 5, 6}, MoveNodeCommand{"b", 12, 13}}},
      {{UpsertNodeCommand{node("a", "A1 again", 7)}}},
      {{UpsertNodeCommand{node("c", "C", 8)}, UpsertEdgeCommand{edge("e4", "b", "c")}}},
      {{MoveNodeCommand{"c", 1, 1}, MoveNodeCommand{"gone", 1, 1}}, true},
      {{MoveNodeCommand{"c", 14, 15}, SetTitleCommand{"  Renamed  "}}},
      {{RemoveNodeCommand{"a"}}},
      {{UpsertEdgeCommand{edge("e3", "c", "terminal-stop")}, RemoveEdgeCommand{"e4"}}},
      {{UpsertNodeCommand{node("a", "A3", 9)}, MoveNodeCommand{"a", 16, 17}}},
      {{RemoveEdgeCommand{"absent"}, MoveNodeCommand{"terminal-stop", 18, 19}}},
      {{ResizeNodeCommand{"terminal-start", 1, 2}, MoveNodeCommand{"b", 123456, -7}, MoveNodeCommand{"a", 1, 1},
        UpsertEdgeCommand{edge("e3", "b", "terminal-stop")}}},
  };
}

class ProcessEditBatchTest : public file_access::testing::FileAccessDbTest {
 protected:
  // Runs the steps on `id`, answering each from the stored draft and revision
  // afterwards; `between` runs before each step.
  std::vector<std::string> run_steps(const std::string& id, auto&& between) {
    std::vector<std::string> texts;
    std::uint64_t revision = 0;
    int key = 0;
    for (const Step& step : steps()) {
      between();
      const std::string before = text("SELECT draft_json || ' ' || draft_revision FROM processes WHERE id = '" + id + "'");
      auto applied = apply_process_edit_batch(
          db(), {.process_id = id, .base_revision = revision, .idempotency_key = fmt::format("k{}", key++), .commands = step.commands});
      EXPECT_EQ(applied.has_value(), !step.refused) << id << " step " << key << ": " << (applied ? "" : applied.error().message);
      if (applied) revision = applied->revision;
      const std::string after = text("SELECT draft_json || ' ' || draft_revision FROM processes WHERE id = '" + id + "'");
      if (step.refused) {
        EXPECT_EQ(after, before) << id << " step " << key;
      }
      texts.push_back(text("SELECT title || ' ' || draft_json FROM processes WHERE id = '" + id + "'"));
    }
    return texts;
  }
};

// Batches in a row on one draft put its text together from what the batches
// before them kept; each batch of the same steps on a draft it has not seen
// writes the whole tree afresh. Both give the same text, the edited draft's
// own compact text with keys in order.
TEST_F(ProcessEditBatchTest, BatchesInARowStoreTheSameTextAsBatchesWrittenAfresh) {
  for (const char* id : {"kept", "fresh", "other"})
    exec(fmt::format("INSERT INTO processes (id, title, draft_json, created_at, updated_at) VALUES ('{}', 'T', '{}', "
                     "'x', 'x')",
                     id, kStoredDraft));
  const auto in_a_row = run_steps("kept", [] {});
  std::uint64_t other_revision = 0;
  const auto afresh = run_steps("fresh", [&] {
    auto moved = apply_process_edit_batch(db(), {.process_id = "other",
                                                 .base_revision = other_revision,
                                                 .idempotency_key = fmt::format("o{}", other_revision),
                                                 .commands = {records::MoveNodeCommand{"b", 0, 0}}});
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    other_revision = moved->revision;
  });
  ASSERT_EQ(in_a_row.size(), afresh.size());
  for (std::size_t i = 0; i < in_a_row.size(); ++i) {
    EXPECT_EQ(in_a_row[i], afresh[i]) << "step " << i;
    const std::string stored = in_a_row[i].substr(in_a_row[i].find(' ') + 1);
    EXPECT_EQ(stored, json::parse(stored).dump()) << "step " << i;
  }
  EXPECT_EQ(in_a_row.back(),
            R"(Renamed {"edges":[{"from":"b","fromAnchor":"out","id":"e3","to":"terminal-stop","toAnchor":"in"}],)"
            R"("nodes":[{"height":2,"id":"terminal-start","label":"Start","type":"terminal","width":1,"x":0,"y":0},)"
            R"({"id":"b","label":"B","type":"decision","x":123456,"y":-7},)"
            R"({"id":"terminal-stop","label":"Stop","type":"terminal","x":18,"y":19},)"
            R"({"id":"c","label":"C","type":"decision","x":14,"y":15},)"
            R"({"id":"a","label":"A3","type":"decision","x":1,"y":1}]})");
}

}  // namespace
}  // namespace morvane::process::process_edit_batch_test
