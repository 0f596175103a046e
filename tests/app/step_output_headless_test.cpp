/*
 * Stores three steps with their agent journal rows, then reads them back through the running
 * program. A step's output is either its own stored JSON or a reference by session and call id,
 * which leads through the call's result number to a journal event. The test covers reading in
 * windows, following a reused read, paging the run trace, and refusing a journal payload whose
 * stored hash no longer matches. The database is edited only between two program runs.
 */
#include <gtest/gtest.h>

#include <string>

#include "headless_program.hpp"
#include "utils/sha256.hpp"

namespace morvane::app {
namespace {

using testing::Database;
using testing::Program;
using testing::TempFolder;

// A tool-call step whose output is a reference to a journal result of
// 16385 characters once written out (a JSON string of 16383 plus quotes).
std::string step_with_journal_result_sql() {
  // The length puts the output one character past a full window: 16383 letters plus two quotes
  // make 16385, against a window of 16384.
  const std::string payload = "{\"output\":\"" + std::string(16383, 'x') + "\"}";
  // A read and a later identical read that reused it, stored without output.
  const std::string read = R"({"callId":"call-2","ok":true,"output":{"pages":[1]},"readIdentity":{"sha256":"ab"},)"
                           R"("toolId":"internal.pdf.read_pages"})";
  // The reusedFrom value 2 is the seq of the earlier read in the same session, and both carry the
  // same readIdentity. This payload has no output of its own, so a reader has to follow that
  // number.
  const std::string reuse = R"({"callId":"call-3","ok":true,"readIdentity":{"sha256":"ab"},"reusedFrom":2,)"
                            R"("toolId":"internal.pdf.read_pages"})";
  // The payloads are pasted into quoted SQL literals, so they must not contain a single quote.
  // Each hash is taken over exactly the stored text, and result_seq has to equal the seq of the
  // call's event.
  return ("INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c', 'T', 't', 't');"
          "INSERT INTO execution_runs (id, conversation_id, root_message_id, status, started_at) "
          "VALUES ('run-1', 'c', 'm', 'completed', 't');"
          "INSERT INTO agent_sessions (id, conversation_id, execution_run_id) VALUES ('sess', 'c', 'run-1');"
          "INSERT INTO agent_events (session_id, seq, source_id, kind, payload, payload_hash) VALUES "
          "('sess', 1, 'src-1', 'tool_outcome', '" + payload + "', '" + sha256_hex(payload) + "'),"
          "('sess', 2, 'src-2', 'tool_outcome', '" + read + "', '" + sha256_hex(read) + "'),"
          "('sess', 3, 'src-3', 'tool_outcome', '" + reuse + "', '" + sha256_hex(reuse) + "');"
          "INSERT INTO agent_calls (session_id, call_id, parent_id, name, started, result_seq, run_id) VALUES "
          "('sess', 'call-1', 'call-1', 'read_file', 1, 1, 'run-1'),"
          "('sess', 'call-2', 'call-2', 'pdf', 1, 2, 'run-1'), ('sess', 'call-3', 'call-3', 'pdf', 1, 3, 'run-1');"
          "INSERT INTO execution_steps (id, run_id, agent_name, step_type, status, title, started_at, output_json) "
          "VALUES ('step-1', 'run-1', 'orchestrator', 'tool_call', 'completed', 'Read', 't', "
          "'{\"agentResult\":{\"sessionId\":\"sess\",\"callId\":\"call-1\"}}'),"
          "('step-2', 'run-1', 'orchestrator', 'approval', 'waiting', 'Ask', 't2', '{\"approvalRequired\": true}'),"
          "('step-3', 'run-1', 'orchestrator', 'tool_call', 'completed', 'Read again', 't0', "
          "'{\"agentResult\":{\"sessionId\":\"sess\",\"callId\":\"call-3\"}}');");
}

TEST(StepOutputHeadlessTest, ReadsJournalResultsInWindowsAndChecksTheirHash) {
  TempFolder home;
  const auto data = testing::prepared_data_folder(home, step_with_journal_result_sql());
  {
    Program program(home);
    auto first = program.ask("get_step_output", {{"stepId", "step-1"}});
    ASSERT_EQ(first["ok"], true) << program.raw();
    // The first window holds the opening quote and all 16383 letters; only the closing quote is
    // left for offset 16384, after which there is no next offset.
    EXPECT_EQ(first["value"]["text"].get<std::string>().size(), 16384u);
    EXPECT_EQ(first["value"]["nextOffset"], 16384);
    auto rest = program.ask("get_step_output", {{"stepId", "step-1"}, {"offset", 16384}});
    ASSERT_EQ(rest["ok"], true) << program.raw();
    EXPECT_EQ(rest["value"]["text"], "\"");
    EXPECT_TRUE(rest["value"]["nextOffset"].is_null());

    // Any other stored JSON is its own output text.
    // A reused read shows the output of the read it reused.
    auto reused = program.ask("get_step_output", {{"stepId", "step-3"}});
    ASSERT_EQ(reused["ok"], true) << program.raw();
    EXPECT_EQ(reused["value"]["text"], "{\n  \"pages\": [\n    1\n  ]\n}");

    auto approval = program.ask("get_step_output", {{"stepId", "step-2"}});
    // The space after the colon survives, so this text comes back as stored, unlike the journal
    // output above, which is indented.
    EXPECT_EQ(approval["value"]["text"], "{\"approvalRequired\": true}") << program.raw();
    auto missing = program.ask("get_step_output", {{"stepId", "nope"}});
    EXPECT_EQ(missing["error"], "Result is unavailable: no output is stored for step 'nope'") << program.raw();

    auto trace = program.ask("get_run_trace", {{"runId", "run-1"}, {"limit", 1}});
    ASSERT_EQ(trace["ok"], true) << program.raw();
    // The start times sort as t, t0, t2, so a page of one begins with the latest step, and the
    // cursor names the last item given.
    EXPECT_EQ(trace["value"]["items"][0]["id"], "step-2");
    EXPECT_EQ(trace["value"]["nextCursor"]["id"], "step-2");
    program.stop();
  }
  {
    Database db(data);
    // The trigger aborts updates on journal rows, so it is dropped for this edit and then created
    // again before the program opens the database.
    db.exec("DROP TRIGGER agent_event_immutable;"
            "UPDATE agent_events SET payload_hash = 'changed';"
            "CREATE TRIGGER agent_event_immutable BEFORE UPDATE ON agent_events BEGIN "
            "SELECT RAISE(ABORT,'Agent history is immutable'); END;");
  }
  Program program(home);
  auto tampered = program.ask("get_step_output", {{"stepId", "step-1"}});
  EXPECT_EQ(tampered["ok"], false);
  EXPECT_EQ(tampered["error"], "Stored result checksum mismatch") << program.raw();
  program.stop();
}

}  // namespace
}  // namespace morvane::app
