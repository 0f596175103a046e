#include <gtest/gtest.h>

#include <string>

#include "chat_program.hpp"
#include "headless_program.hpp"

// Stored history damaged between two starts of the program: the damage stops
// the conversation's next turn with a checksum text instead of reaching the
// provider, and standard error says where it is.

namespace morvane::app::testing {
namespace {

const json kIntegrityRun = {{"streamingEnabled", false}};
// A context of 60000 tokens, 2000 for output: compaction starts near 46000,
// which one long answer passes.
constexpr const char* kIntegrityContext =
    R"({"countInputTokens":false,"contextBudget":{"contextTokens":60000,"outputTokens":2000,"safetyPercent":0,)"
    R"("memoryTokens":500}})";
constexpr const char* kIntegrityCheckpoint = "Checkpoint: the user asked twice; nothing is open.";

void save_integrity_endpoint(ChatProgram& program, const FakeProviderServer& server, std::uint64_t revision) {
  const json input = {{"expectedRevision", revision},
                      {"modelEndpoints", json::array({fake_endpoint(server, "gpt-5-mini", kIntegrityContext)})},
                      {"activeModelEndpointId", "ep-1"}};
  program.value("save_model_settings", {{"input", input}});
}

json integrity_turn(ChatProgram& program, const std::string& id, const std::string& content) {
  const std::size_t from = program.mark();
  program.value("send_message", {{"conversationId", id}, {"content", content}, {"runConfig", kIntegrityRun}});
  return program.wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; }, from);
}

TEST(JournalIntegrityHeadlessTest, AChangedCompactionSummaryStopsTheNextTurnAndIsLocated) {
  TempFolder home;
  FakeProviderServer server;
  const fs::path data = home.path() / "com.morvane.desktop";
  std::string id;
  {
    ChatProgram program(home);
    save_integrity_endpoint(program, server, 0);
    id = program.new_conversation();
    server.enqueue(answer_reply(std::string(132000, 'a')));
    ASSERT_EQ(integrity_turn(program, id, "Write a long answer.")["status"], "completed");
    // The second turn compacts the first into a summary, then answers.
    server.enqueue(answer_reply(kIntegrityCheckpoint));
    server.enqueue(answer_reply("done"));
    ASSERT_EQ(integrity_turn(program, id, "What is left?")["status"], "completed")
        << program.value("get_conversation_state", {{"id", id}})["runs"];
    program.stop();
  }
  {
    Database db(data);
    ASSERT_EQ(db.text(fmt::format("SELECT checkpoint FROM agent_epochs WHERE session_id='{}' AND epoch=1", id)),
              kIntegrityCheckpoint);
    // One byte of the summary, past the guard that keeps epochs unchanged.
    db.exec("DROP TRIGGER agent_epoch_immutable");
    db.exec(fmt::format("UPDATE agent_epochs SET checkpoint=replace(checkpoint,'twice','twicE') WHERE session_id='{}'",
                        id));
  }
  ChatProgram program(home);
  save_integrity_endpoint(program, server, 1);
  const std::size_t sent = server.request_count();
  const json end = integrity_turn(program, id, "And now?");
  EXPECT_EQ(end["status"], "failed") << end;
  const json state = program.value("get_conversation_state", {{"id", id}});
  std::string summary;
  std::string failed_run;
  for (const auto& run : state["runs"])
    if (run["status"] == "failed") {
      summary = run.value("summary", "");
      failed_run = run.value("id", "");
    }
  // The person reads the reason; the run's details keep it with its class.
  EXPECT_EQ(summary, "compaction summary checksum mismatch") << state["runs"];
  std::string detail;
  for (const auto& step : state["steps"])
    if (step["runId"] == failed_run && step["stepType"] == "run_failure") detail = step.value("detail", "");
  EXPECT_EQ(detail, "context.recoverable: compaction summary checksum mismatch") << state["steps"];
  program.stop();
  EXPECT_EQ(server.request_count(), sent) << "the damaged summary reached the provider";
  EXPECT_NE(program.child().stderr_text().find(fmt::format(
                "[journal] checksum mismatch: session={} table=agent_epochs seq=1 column=checkpoint\n", id)),
            std::string::npos)
      << program.child().stderr_text();
}

// A request log the journal can no longer rebuild (as one written by an
// earlier version of the program) does not refuse the conversation for good:
// the next turn opens one new epoch from the journal and is answered, and
// the turn after it goes on in that epoch.
TEST(JournalIntegrityHeadlessTest, AnExposedShapeThatCannotBeRebuiltOpensANewEpoch) {
  TempFolder home;
  FakeProviderServer server;
  const fs::path data = home.path() / "com.morvane.desktop";
  std::string id;
  {
    ChatProgram program(home);
    program.save_endpoint(server);
    id = program.new_conversation();
    server.enqueue(answer_reply("First answer"));
    ASSERT_EQ(integrity_turn(program, id, "Hello")["status"], "completed");
    program.stop();
  }
  {
    Database db(data);
    db.exec(fmt::format("UPDATE agent_requests SET history_hash='x'||substr(history_hash,2) "
                        "WHERE session_id='{}'",
                        id));
  }
  ChatProgram program(home);
  program.save_endpoint(server, true, 1);  // keys are kept in memory only
  server.enqueue(answer_reply("Second answer"));
  server.enqueue(answer_reply("Third answer"));
  EXPECT_EQ(integrity_turn(program, id, "hi")["status"], "completed");
  EXPECT_EQ(integrity_turn(program, id, "and again")["status"], "completed");
  program.stop();
  Database db(data);
  EXPECT_EQ(db.text(fmt::format("SELECT group_concat(reason,',') FROM (SELECT reason FROM agent_epochs WHERE "
                                "session_id='{}' ORDER BY epoch)",
                                id)),
            "initial,recovery");
  // The reopened epoch replays the whole conversation.
  const json last = json::parse(server.requests().back().body);
  EXPECT_NE(last["input"].dump().find("First answer"), std::string::npos) << last["input"];
  EXPECT_NE(program.child().stderr_text().find("reopened: the epoch's exposed prefix cannot be rebuilt"),
            std::string::npos);
}

}  // namespace
}  // namespace morvane::app::testing
