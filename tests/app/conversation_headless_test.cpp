/*
 * Drives the program through its commands and checks how conversations are created, listed, paged,
 * refused and deleted. The test reaches one data folder in two ways: through a running program,
 * and through a direct database handle that first seeds rows and at the end reads what the program
 * left behind. Each program is stopped before a handle is opened, and the seeding handle goes out
 * of scope before the second program starts. The conversation id from the first run ties the
 * phases together. A small scanner over the raw answer checks key order, which parsed JSON no
 * longer shows.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app_test_support.hpp"
#include "chat/transcript_storage.hpp"
#include "child_process.hpp"
#include "headless_program.hpp"
#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "db/kernel_shutdown.hpp"
#include "db/open_database.hpp"

namespace morvane::app::conversation_headless_test {
namespace {

using nlohmann::json;
using testing::ChildProcess;
using testing::TempFolder;
using testing::Database;
using testing::Program;
using testing::kBound;
namespace fs = std::filesystem;

// The top-level keys of an answer's value in the order the program wrote
// them (the parser sorts them).
std::vector<std::string> keys_of(const std::string& raw_answer) {
  // One pass tracks the nesting depth and whether the scan is inside a string. A string counts as
  // a key only at depth 1 with a colon right after its closing quote, so {"a":{"b":1},"c":"d"}
  // gives a and c: b sits at depth 2 and d has no colon. This relies on the answer having no space
  // before its colons.
  std::vector<std::string> keys;
  // The marker is eight characters long, so the scan starts at the value itself.
  const std::string text = raw_answer.substr(raw_answer.find("\"value\":") + 8);
  int depth = 0;
  bool in_string = false;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The escaped character is consumed with its backslash, so an escaped quote does not end the
      // string. Keys come back with their escapes as written.
      if (c == '\\') {
        current += c;
        current += text[++i];
      } else if (c == '"') {
        in_string = false;
        if (depth == 1 && i + 1 < text.size() && text[i + 1] == ':') keys.push_back(current);
      } else {
        current += c;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      current.clear();
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return keys;
}

TEST(ConversationHeadlessTest, ConversationsThroughTheProgram) {
  TempFolder home;
  const fs::path data = home.path() / "com.morvane.desktop";
  std::string id;
  {
    Program program(home);
    // A title of blanks falls back to the default name, while the padded title further down only
    // loses its outer blanks.
    json created = program.ask("create_conversation", {{"title", "   "}});
    ASSERT_EQ(created["ok"], true) << created;
    EXPECT_EQ(created["value"]["conversation"]["title"], "New Conversation");
    id = created["value"]["conversation"]["id"];

    json list = program.ask("list_conversations");
    ASSERT_EQ(list["ok"], true) << list;
    ASSERT_EQ(list["value"].size(), 1u);
    EXPECT_EQ(list["value"][0]["id"], id);
    EXPECT_EQ(list["value"][0]["status"], "completed");

    json snapshot = program.ask("get_conversation_snapshot", {{"id", id}});
    ASSERT_EQ(snapshot["ok"], true) << snapshot;
    EXPECT_EQ(keys_of(program.raw()),
              (std::vector<std::string>{"conversation", "contextBudget", "activeRun", "runs", "steps",
                                        "pendingCapabilityApproval", "pendingSteers", "liveRun", "messagePage",
                                        "sequence"}));
    const json& budget = snapshot["value"]["contextBudget"];
    // The compaction threshold is 80 percent of the window: 113600 * 0.8 = 90880. With no messages
    // yet, the counted tokens are null rather than 0.
    EXPECT_EQ(budget["windowTokens"], 113600);
    EXPECT_EQ(budget["compactThresholdTokens"], 90880);
    EXPECT_EQ(budget["status"], "normal");
    EXPECT_TRUE(budget["countedTokens"].is_null());
    EXPECT_EQ(snapshot["value"]["messagePage"], json::parse(R"({"items":[],"nextCursor":null})"));
    EXPECT_EQ(snapshot["value"]["sequence"], 0);

    json blank = program.ask("create_conversation", {{"title", "  Busy  "}});
    ASSERT_EQ(blank["ok"], true) << blank;
    EXPECT_EQ(blank["value"]["conversation"]["title"], "Busy");
    program.stop();
  }

  // Rows that no command writes yet go in through the storage operations.
  {
    Database db(data);
    db.write([&](db::Transaction& tx) -> std::expected<void, std::string> {
      std::vector<chat::NewChatMessage> messages;
      // Yields m000 to m100, one second apart: i = 75 becomes m075 at 00:01:15. The zero padding
      // keeps text order equal to number order.
      for (int i = 0; i < 101; ++i) {
        messages.push_back({"user", fmt::format("message {}", i), fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60, i % 60),
                            {}, fmt::format("m{:03}", i), std::nullopt});
        // Adds s000, s050 and s100 at the same times as their neighbours. The paging checks below
        // expect these status rows neither to appear nor to use up places on a page.
        if (i % 50 == 0) {
          messages.push_back({"assistant", "working", fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60, i % 60),
                              {}, fmt::format("s{:03}", i), std::string("orchestrator_status")});
        }
      }
      return chat::insert_chat_message(tx, id, messages, [](std::string_view) { return std::string("unused"); });
    });
    db.exec("INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('conv-busy', 'b', 'x', 'x'), "
            "('conv-bad', 'c', 'x', 'x')");
    // The running status is what makes the later delete of conv-busy fail.
    db.exec("INSERT INTO execution_runs (id, conversation_id, root_message_id, status, started_at) VALUES "
            "('run-1', 'conv-busy', 'm', 'running', 'x')");
    db.exec("UPDATE conversations SET runtime_state_json = 'not json {' WHERE id = 'conv-bad'");
    db.exec("INSERT INTO processes (id, title, draft_json, created_at, updated_at) VALUES ('p', 't', '{}', 'x', 'x')");
    db.exec("INSERT INTO process_versions (process_id, version, title, snapshot_json, published_at) VALUES "
            "('p', '1', 't', '{}', 'x')");
    // This run is already completed, so it must not block the delete of its conversation; only its
    // link to the conversation has to go.
    db.exec("INSERT INTO process_runs (id, workspace_thread_id, process_id, process_version, status, started_at, "
            "updated_at) VALUES ('pr-1', '" + id + "', 'p', '1', 'completed', 'x', 'x')");
  }

  {
    Program program(home);
    // One row more than the limit: the first page holds the newest 100 in ascending order, m001 to
    // m100, and the cursor leads to the single older row m000.
    json first = program.ask("get_messages", {{"id", id}, {"limit", 100}});
    ASSERT_EQ(first["ok"], true) << first;
    const json& items = first["value"]["items"];
    ASSERT_EQ(items.size(), 100u);
    EXPECT_EQ(items.front()["id"], "m001");
    EXPECT_EQ(items.back()["id"], "m100");
    ASSERT_FALSE(first["value"]["nextCursor"].is_null());
    json second = program.ask("get_messages", {{"id", id}, {"limit", 100}, {"before", first["value"]["nextCursor"]}});
    ASSERT_EQ(second["ok"], true) << second;
    ASSERT_EQ(second["value"]["items"].size(), 1u);
    EXPECT_EQ(second["value"]["items"][0]["id"], "m000");
    EXPECT_TRUE(second["value"]["nextCursor"].is_null());
    for (const json& message : items) EXPECT_EQ(message["kind"], "user");

    json bad = program.ask("get_conversation_state", {{"id", "conv-bad"}});
    ASSERT_EQ(bad["ok"], false) << bad;
    EXPECT_EQ(bad["error"],
              "context.recoverable: persisted runtime state is invalid; refusing to discard execution dependencies");

    json busy = program.ask("delete_conversation", {{"id", "conv-busy"}});
    ASSERT_EQ(busy["ok"], false) << busy;
    EXPECT_EQ(busy["error"], "Stop all running agent and process runs for this conversation before deleting it.");

    json deleted = program.ask("delete_conversation", {{"id", id}});
    ASSERT_EQ(deleted["ok"], true) << deleted;
    EXPECT_TRUE(deleted["value"].is_null());
    // The first delete answers with null; a repeated one is an error, not a silent success.
    json again = program.ask("delete_conversation", {{"id", id}});
    EXPECT_EQ(again["error"], "Conversation '" + id + "' was not found");
    program.stop();
  }

  Database db(data);
  // The delete only queues the removal of the three folders, and the jobs are still pending after
  // the program has stopped.
  EXPECT_EQ(db.text("SELECT group_concat(operation || ' ' || state || ' ' || relative_path, ',') FROM "
                    "(SELECT * FROM file_jobs ORDER BY rowid)"),
            fmt::format("delete_tree pending {0},delete_tree pending threads/{0},delete_tree pending workspace/{0}", id));
  EXPECT_EQ(db.rows_naming(id), 0);
  EXPECT_EQ(db.text("SELECT COALESCE(workspace_thread_id, 'NULL') FROM process_runs WHERE id = 'pr-1'"), "NULL");
  // Both refusals must leave their rows as they were, including the runtime state that cannot be
  // parsed.
  EXPECT_EQ(db.text("SELECT runtime_state_json FROM conversations WHERE id = 'conv-bad'"), "not json {");
  EXPECT_EQ(db.text("SELECT COUNT(*) FROM conversations WHERE id = 'conv-busy'"), "1");
}

}  // namespace
}  // namespace morvane::app::conversation_headless_test
