#pragma once

// A message whose run makes tool calls the fake provider scripts, with every
// write the run waits on approved, and the outcomes the journal kept.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "chat_program.hpp"
#include "headless_program.hpp"

namespace morvane::app::testing::tool_calls {

inline const json kPlainRun = {{"streamingEnabled", false}};

// A file below the application's own files folder, which every run may read.
inline std::string put(const TempFolder& home, const std::string& name, const std::string& bytes) {
  const fs::path path = data_folder(home) / "files" / name;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path.string();
}

// Where a conversation's generated files are stored.
inline fs::path conversation_workspace(const TempFolder& home, const std::string& conversation) {
  return data_folder(home) / "files" / "workspace" / conversation;
}

// Whether every call's private scratch folder is gone.
inline bool scratch_is_empty(const TempFolder& home) {
  const fs::path scratch = data_folder(home) / "scratch";
  return !fs::exists(scratch) || fs::is_empty(scratch);
}

// One message whose run makes the calls in order, then answers; writes wait
// for the user's approval, which is given.
inline void run_calls(ChatProgram& program, FakeProviderServer& server, const std::string& conversation,
                      const std::vector<std::pair<std::string, json>>& calls) {
  static int next_call = 0;
  for (const auto& [id, arguments] : calls) {
    server.enqueue(tool_call_reply(id, arguments, "call_" + std::to_string(++next_call)));
  }
  server.enqueue(answer_reply("Done"));
  const std::size_t from = program.mark();
  program.value("send_message", {{"conversationId", conversation}, {"content", "Go"}, {"runConfig", kPlainRun}});
  std::int64_t after = 0;
  for (;;) {
    const json progress = program.wait_event(
        "agent-progress",
        [&](const json& p) {
          return p["sequence"].get<std::int64_t>() > after &&
                 (p["status"] == "completed" || p["status"] == "waiting" || p["status"] == "failed");
        },
        from);
    if (progress.is_null() || progress["status"] == "failed") {
      std::string seen;
      for (const auto& p : program.events("agent-progress", from)) {
        seen += p["status"].dump() + " " + p["action"].dump() + " " + p["error"].dump() + "\n";
      }
      FAIL() << seen;
    }
    if (progress["status"] == "completed") return;
    after = progress["sequence"].get<std::int64_t>();
    program.value("approve_pending_write", {{"conversationId", conversation}});
  }
}

// Every tool outcome the journal kept, in order.
inline std::vector<json> tool_outcomes(const TempFolder& home) {
  Database db(data_folder(home));
  const json all = json::parse(db.text(
      "SELECT json_group_array(json(payload)) FROM "
      "(SELECT payload FROM agent_events WHERE kind = 'tool_outcome' ORDER BY session_id, seq)"));
  return all.get<std::vector<json>>();
}

}  // namespace morvane::app::testing::tool_calls
