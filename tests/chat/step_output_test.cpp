/*
 * Checks how stored output is cut into windows and how a step's result is found in the agent
 * journal. The window test works on plain strings. The journal test stores a session, an event and
 * a call, then follows the reference held in each step's output to the event's payload.
 */
#include <gtest/gtest.h>

#include <string>

#include "chat/step_output.hpp"
#include "chat_db_fixture.hpp"
#include "utils/sha256.hpp"

namespace morvane::chat {
namespace {

TEST(StepOutputWindowTest, CountsCharactersNotBytes) {
  const std::string exact(journal::output_window_chars, 'a');
  // The two-byte é takes the last character of the first window and the three-byte € falls into
  // the second. The first window is thus one byte longer than its character count, and the second
  // holds 3 bytes.
  const std::string wide = std::string(journal::output_window_chars - 1, 'a') + "\xC3\xA9\xE2\x82\xAC";  // é then €
  struct Case {
    std::string text;
    // offset and next count characters while bytes counts bytes. An offset past the end, such as
    // 99 in "short", gives an empty text and no next offset.
    std::uint64_t offset;
    std::size_t bytes;
    std::optional<std::uint64_t> next;
  };
  const Case cases[] = {
      {exact, 0, journal::output_window_chars, std::nullopt},
      {exact + "b", 0, journal::output_window_chars, journal::output_window_chars},
      {exact + "b", journal::output_window_chars, 1, std::nullopt},
      {wide, 0, journal::output_window_chars + 1, journal::output_window_chars},
      {wide, journal::output_window_chars, 3, std::nullopt},
      {"short", 99, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto chunk = journal::output_window(c.text, c.offset);
    EXPECT_EQ(chunk.text.size(), c.bytes) << c.offset;
    EXPECT_EQ(chunk.next_offset, c.next) << c.offset;
  }
}

class StepOutputTest : public testing::ChatDbTest {};

TEST_F(StepOutputTest, JournalResultsOnlyFromALiveSessionOfThisRun) {
  const std::string payload = "{\"output\":{\"lines\":[1,2]}}";
  create("c");
  add_run("c", "run-1", "completed");
  add_run("c", "run-2", "completed");
  // The steps mine and other name the same call, which is recorded for run-1, so only their run
  // differs. The step bad has a number as its session id. The hash is taken from the very payload
  // text stored beside it.
  exec("INSERT INTO agent_sessions (id, conversation_id) VALUES ('sess', 'c');"
       "INSERT INTO agent_events (session_id, seq, source_id, kind, payload, payload_hash) VALUES ('sess', 1, 's', "
       "'tool_outcome', '" + payload + "', '" + sha256_hex(payload) + "');"
       "INSERT INTO agent_calls (session_id, call_id, parent_id, name, result_seq, run_id) VALUES "
       "('sess', 'call', 'call', 'read', 1, 'run-1');"
       "INSERT INTO execution_steps (id, run_id, agent_name, step_type, status, started_at, output_json) VALUES "
       "('mine', 'run-1', 'o', 'tool_call', 'completed', 't', '{\"agentResult\":{\"sessionId\":\"sess\",\"callId\":\"call\"}}'),"
       "('other', 'run-2', 'o', 'tool_call', 'completed', 't', '{\"agentResult\":{\"sessionId\":\"sess\",\"callId\":\"call\"}}'),"
       "('bad', 'run-1', 'o', 'tool_call', 'completed', 't', '{\"agentResult\":{\"sessionId\":1,\"callId\":\"call\"}}')");
  auto read = [this](const std::string& step) {
    return db::db_read(db(), "test", "t", [step](db::Transaction& tx) { return journal::journal_stored_tool_result(tx, step, 0); });
  };
  auto mine = read("mine");
  ASSERT_TRUE(mine.has_value()) << mine.error();
  // Only the output member comes back, indented by two spaces, not the payload as stored.
  EXPECT_EQ(mine->text, "{\n  \"lines\": [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(read("other").error(), "Stored result is unavailable for this run: Query returned no rows");
  EXPECT_EQ(read("bad").error(), journal::invalid_result_session_error);
  // Invalidating the session hides a result that was readable a moment ago, with the same error as
  // for a foreign run.
  exec("UPDATE agent_sessions SET invalidated = 1");
  EXPECT_EQ(read("mine").error(), "Stored result is unavailable for this run: Query returned no rows");
}

}  // namespace
}  // namespace morvane::chat
