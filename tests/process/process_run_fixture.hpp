/*
 * Gives run tests a ready database and short ways to fill and read it. The base class makes the
 * database, SetUp adds a conversation, a test publishes a board and then creates runs on it, and
 * the SQL readers show what was stored. Creating a run relies on process "p" in version "v1", so
 * publishing has to come first.
 */
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "file_access/file_access_db_fixture.hpp"
#include "process/run_creation.hpp"
#include "process/run_reads.hpp"
#include "records/process/process_board.hpp"
#include "utils/json/codec.hpp"

namespace morvane::process::testing {

// A file database holding process "p" published as "v1", a conversation
// "c" and the runs a test creates on them.
class ProcessRunTest : public file_access::testing::FileAccessDbTest {
 protected:
  void SetUp() override {
    FileAccessDbTest::SetUp();
    exec("INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c', 'C', 'x', 'x')");
  }

  static records::FlowNodeRecord node(std::string id, std::string type, std::string label) {
    return records::FlowNodeRecord{.id = std::move(id), .type = std::move(type), .label = std::move(label)};
  }

  // The anchor is where the edge leaves its source. Ordinary nodes use "out"; a decision uses one
  // anchor for each branch.
  static records::FlowEdgeRecord edge(std::string id, std::string from, std::string to, std::string anchor = "out") {
    return records::FlowEdgeRecord{.id = std::move(id), .from = std::move(from), .to = std::move(to),
                                   .from_anchor = std::move(anchor), .to_anchor = "in", .label = std::nullopt};
  }

  // Start -> A -> B -> C -> A (a loop back), and a decision "gate" with two branches.
  static records::ProcessBoardSnapshot board() {
    // No edge leads into the gate, and the loop has no way out to Stop, so following edges from
    // Start only ever visits A, B and C.
    return records::ProcessBoardSnapshot{
        .nodes = {node("terminal-start", "terminal-start", "Start"), node("A", "process", "A"),
                  node("B", "process", "B"), node("C", "process", "C"), node("gate", "decision", "Gate"),
                  node("terminal-stop", "terminal-stop", "Stop")},
        .edges = {edge("e0", "terminal-start", "A"), edge("e1", "A", "B"), edge("e2", "B", "C"),
                  edge("e3", "C", "A"), edge("yes", "gate", "B", "yes"), edge("no", "gate", "terminal-stop", "no")}};
  }

  // The extra columns and values go straight behind the last fixed ones, so both must start with a
  // comma and match in number, such as ", locked" with ", 1". The texts are placed between single
  // quotes as they are, so none of them, the snapshot included, may hold a single quote.
  void publish(const std::string& process_id, const std::string& version, const std::string& snapshot_json,
               const std::string& extra_columns = "", const std::string& extra_values = "") {
    exec("INSERT INTO processes (id, title, draft_json, current_published_version, created_at, updated_at" +
         extra_columns + ") VALUES ('" + process_id + "', 'Title', '{}', '" + version + "', 'x', 'x'" + extra_values +
         ")");
    exec("INSERT INTO process_versions (process_id, version, title, snapshot_json, published_at) VALUES ('" +
         process_id + "', '" + version + "', 'T', '" + snapshot_json + "', 'x')");
  }

  void publish_default() { publish("p", "v1", json::to_json_text(board())); }

  // The first node is worked out from board(), not from the published snapshot. For the default
  // board that is "A", the target of the edge from Start; a test that publishes another board as
  // "v1" must keep this node.
  std::expected<void, std::string> create(const std::string& run_id, std::optional<std::string> trigger_event = {},
                                          const std::string& now = "2026-01-01T00:00:00Z") {
    return create_process_run(db(), NewProcessRun{.id = run_id,
                                                  .workspace_thread_id = "c",
                                                  .process_id = "p",
                                                  .version = "v1",
                                                  .next_node_id = first_node_after_start(board()),
                                                  .checkpoint_json = "{}",
                                                  .created_at = now,
                                                  .trigger_event_id = std::move(trigger_event)});
  }

  // One column of the first row, NULL as none.
  std::optional<std::string> text(const std::string& sql) {
    // Numbers come back as text too, so a count is compared with "1". A failed read is reported
    // with its SQL and then also gives none, and the test goes on.
    auto value = db::db_read(db(), "test.read", "test", [sql](db::Transaction& tx) {
      return tx.query_one(sql, [](const db::Statement& row) { return row.column_optional_text(0); });
    });
    EXPECT_TRUE(value.has_value()) << sql << ": " << value.error();
    return value ? *value : std::nullopt;
  }

  // NULL becomes the text "NULL" to keep the row's place in the list, so it cannot be told from a
  // stored "NULL".
  std::vector<std::string> column(const std::string& sql) {
    auto value = db::db_read(db(), "test.read", "test", [sql](db::Transaction& tx) {
      return tx.query_rows(sql, [](const db::Statement& row) { return row.column_optional_text(0).value_or("NULL"); });
    });
    EXPECT_TRUE(value.has_value()) << sql << ": " << value.error();
    return value ? *value : std::vector<std::string>{};
  }
};

}  // namespace morvane::process::testing
