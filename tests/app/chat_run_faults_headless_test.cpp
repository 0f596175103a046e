#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "chat_program.hpp"
#include "headless_program.hpp"
#include "tool_call_run.hpp"

// Chat runs under stops, exits, crashes and many runs at once, through the
// program and a fake provider.

namespace morvane::app::testing {
namespace {

const json kUnstreamedRun = {{"streamingEnabled", false}};
constexpr const char* kInterruptedCallText =
    "The tool call was interrupted before its result was recorded; its outcome is unknown and it was not repeated.";

fs::path app_files_folder(const TempFolder& home) { return home.path() / "com.morvane.desktop" / "files"; }

// Far more folders than one search may visit: the walk takes long enough to
// be cut while it runs.
void make_large_folder(const fs::path& root) {
  for (int i = 0; i < 160; ++i)
    for (int j = 0; j < 160; ++j) fs::create_directories(root / ("d" + std::to_string(i)) / ("e" + std::to_string(j)));
}

// Waits for a tool step to start.
bool wait_tool_started(ChatProgram& program, std::size_t from) {
  return !program
              .wait_event(
                  "agent-progress",
                  [](const json& p) {
                    return p["progressEvent"]["kind"] == "tool_call" && p["progressEvent"]["status"] == "running";
                  },
                  from)
              .is_null();
}

// Grants the folder for reading, then selects the fake's endpoint (each
// settings section counts its own revisions).
void grant_and_select(ChatProgram& program, const FakeProviderServer& server, const fs::path& folder) {
  const json grant = {{"id", "grant-big"}, {"path", folder.string()}, {"tier", {{"read", nullptr}}}};
  program.value("save_file_access", {{"input", {{"expectedRevision", 0}, {"fileAccessGrants", json::array({grant})}}}});
  program.save_endpoint(server);
}

enum class Cut { Stop, CloseInput, Kill };

// A search cut while it walks leaves its conversation usable: the call is
// closed with the interrupted result, which the next request carries, and
// it was started once and never again. After a stop, a message sent at once
// waits for the cut call to settle and is answered.
TEST(ChatRunFaultsHeadlessTest, ASearchCutByStopExitOrKillLeavesTheConversationUsable) {
  struct Case {
    std::string label;
    Cut cut;
  };
  const std::vector<Case> cases = {{"stop", Cut::Stop}, {"closed input", Cut::CloseInput}, {"kill", Cut::Kill}};
  // Only walked, never written: one tree serves every case.
  TempFolder trees;
  const fs::path big = trees.path() / "big";
  make_large_folder(big);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempFolder home;
    FakeProviderServer server;
    server.enqueue(tool_call_reply("internal.files.search", {{"query", "zq-needle"}}, "call_cut"));
    server.enqueue(answer_reply("Answered after the cut"));
    std::string id;
    {
      ChatProgram program(home);
      id = program.new_conversation();
      grant_and_select(program, server, big);
      program.value("send_message", {{"conversationId", id}, {"content", "Look for it"}, {"runConfig", kUnstreamedRun}});
      ASSERT_TRUE(wait_tool_started(program, 0));
      if (c.cut == Cut::Stop) {
        program.value("stop_active_run", {{"conversationId", id}});
        const std::size_t from = program.mark();
        json sent = program.ask("send_message",
                                {{"conversationId", id}, {"content", "Right after"}, {"runConfig", kUnstreamedRun}});
        ASSERT_EQ(sent["ok"], true) << sent;
        ASSERT_FALSE(program.wait_progress("completed", "Run completed", from).is_null());
        program.stop();
      } else if (c.cut == Cut::CloseInput) {
        program.stop();
      } else {
        ASSERT_TRUE(program.child().signal(SIGKILL));
        program.child().wait_exit(kBound);
      }
    }
    if (c.cut != Cut::Stop) {
      ChatProgram program(home);
      program.value("start_application_services");
      program.save_endpoint(server, true, 1);
      program.value("send_message", {{"conversationId", id}, {"content", "Again"}, {"runConfig", kUnstreamedRun}});
      ASSERT_FALSE(program.wait_progress("completed", "Run completed").is_null());
      json state = program.value("get_conversation_state", {{"id", id}});
      ASSERT_FALSE(state["messages"].empty());
      EXPECT_EQ(state["messages"].back()["content"], "Answered after the cut");
      program.stop();
    }

    ASSERT_EQ(server.request_count(), 2u);
    const std::string second = server.requests()[1].body;
    EXPECT_NE(second.find("call_cut"), std::string::npos) << second;
    EXPECT_NE(second.find(kInterruptedCallText), std::string::npos) << second;
    Database db(home.path() / "com.morvane.desktop");
    EXPECT_EQ(db.text("SELECT COUNT(*) || '|' || SUM(started) || '|' || COUNT(result_seq) FROM agent_calls"), "1|1|1");
    EXPECT_EQ(db.text("SELECT COUNT(*) FROM agent_events WHERE kind = 'tool_start'"), "1");
    const json outcome = json::parse(db.text("SELECT payload FROM agent_events WHERE kind = 'tool_outcome'"));
    EXPECT_EQ(outcome["output"]["error"], kInterruptedCallText) << outcome;
  }
}

// A run's writes share the flush of the ones that guard its effects and
// its result: a kill right after the run completed loses none of them.
TEST(ChatRunFaultsHeadlessTest, AKillRightAfterARunCompletedLosesNoneOfItsWrites) {
  TempFolder home;
  FakeProviderServer server;
  const fs::path note = app_files_folder(home) / "note.txt";
  fs::create_directories(note.parent_path());
  { std::ofstream(note) << "a note\n"; }
  server.enqueue(tool_call_reply("internal.files.read_file", {{"path", note.string()}}, "call_note"));
  server.enqueue(answer_reply("Read the note"));
  {
    ChatProgram program(home);
    const std::string id = program.new_conversation();
    program.save_endpoint(server);
    program.value("send_message", {{"conversationId", id}, {"content", "Read it"}, {"runConfig", kUnstreamedRun}});
    ASSERT_FALSE(program.wait_progress("completed", "Run completed").is_null());
    ASSERT_TRUE(program.child().signal(SIGKILL));
    program.child().wait_exit(kBound);
  }
  Database db(home.path() / "com.morvane.desktop");
  EXPECT_EQ(db.text("SELECT status FROM execution_runs"), "completed");
  EXPECT_EQ(db.text("SELECT content FROM execution_messages WHERE role = 'assistant' ORDER BY created_at DESC LIMIT 1"),
            "Read the note");
  // Two turns and the tool call, each shown as done.
  EXPECT_EQ(db.text("SELECT COUNT(*) || '|' || SUM(status = 'completed') FROM execution_steps"), "3|3");
  EXPECT_EQ(db.text("SELECT execution_tool_id || '|' || started || '|' || (result_seq IS NOT NULL) FROM agent_calls"),
            "internal.files.read_file|1|1");
  EXPECT_EQ(db.text("SELECT COUNT(*) || '|' || SUM(status = 'completed') FROM agent_requests"), "2|2");
  EXPECT_EQ(db.text("SELECT group_concat(kind, ',') FROM (SELECT DISTINCT kind FROM agent_events WHERE kind IN "
                    "('provider', 'tool_start', 'tool_outcome', 'progress', 'turn_end') ORDER BY kind)"),
            "progress,provider,tool_outcome,tool_start,turn_end");
}

// Runs wait on the model on threads of their own: with every model call
// held, commands still answer, and every run ends once the model answers.
TEST(ChatRunFaultsHeadlessTest, CommandsAnswerWhileTwentyRunsWaitOnTheModel) {
  constexpr int kRuns = 20;
  TempFolder home;
  FakeProviderServer server;
  for (int i = 0; i < kRuns; ++i) server.enqueue(answer_reply("Answer " + std::to_string(i)).held());
  ChatProgram program(home);
  program.save_endpoint(server);
  std::vector<std::string> ids;
  for (int i = 0; i < kRuns; ++i) {
    ids.push_back(program.new_conversation());
    program.value("send_message", {{"conversationId", ids.back()}, {"content", "Question"}, {"runConfig", kUnstreamedRun}});
  }
  // The network permits let twelve reach the model; the others wait for one.
  ASSERT_TRUE(server.wait_for_in_flight(12, kBound));
  EXPECT_LE(server.max_in_flight(), 12u);

  json state = program.value("get_conversation_state", {{"id", ids.front()}});
  EXPECT_EQ(state["activeRun"]["status"], "running") << state;
  json stopped = program.value("stop_active_run", {{"conversationId", ids.front()}});
  EXPECT_EQ(stopped["activeRun"]["summary"], "Stopped by user");

  server.release_held();
  std::set<std::string> completed;
  while (completed.size() < kRuns - 1) {
    const json done = program.wait_event("agent-progress", [&](const json& p) {
      return p["status"] == "completed" && !completed.contains(p["conversationId"].get<std::string>());
    });
    if (done.is_null()) break;
    completed.insert(done["conversationId"].get<std::string>());
  }
  EXPECT_EQ(completed.size(), static_cast<std::size_t>(kRuns - 1));
  EXPECT_FALSE(completed.contains(ids.front()));
  program.stop();
}


// Files a run writes are attached to its answer.
TEST(ChatRunFaultsHeadlessTest, FilesARunWritesAreAttachedToItsAnswer) {
  struct Case {
    std::string label;
    std::string answer;
    std::string attached_to;
  };
  const std::vector<Case> cases = {{"an answer", "Wrote the report.", "Wrote the report."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempFolder home;
    FakeProviderServer server;
    const std::string patch = "*** Begin Patch\n*** Add File: report.md\n+# Report\n*** End Patch";
    server.enqueue(tool_call_reply("internal.workspace.apply_patch", {{"patch", patch}}, "call_write"));
    server.enqueue(answer_reply(c.answer));
    ChatProgram program(home);
    const std::string id = program.new_conversation();
    program.save_endpoint(server);
    program.value("send_message", {{"conversationId", id}, {"content", "Write a report"}, {"runConfig", kUnstreamedRun}});
    const json end = program.wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; });
    ASSERT_EQ(end["status"], "completed") << end;
    json state = program.value("get_conversation_state", {{"id", id}});
    ASSERT_FALSE(state["messages"].empty());
    const json last = state["messages"].back();
    EXPECT_EQ(last["role"], "assistant");
    EXPECT_EQ(last["content"], c.attached_to);
    ASSERT_EQ(last["attachments"].size(), 1u) << last;
    program.stop();

    Database db(home.path() / "com.morvane.desktop");
    EXPECT_EQ(db.text("SELECT COUNT(*) FROM message_attachments"), "1");
    EXPECT_EQ(db.text("SELECT m.content FROM message_attachments a JOIN execution_messages m ON m.id = a.message_id"),
              c.attached_to);
  }
}


// A provider's call ids are unique within one reply only: two replies that
// both call "call_X" each get their call run and their own result.
TEST(ChatRunFaultsHeadlessTest, ACallIdRepeatedInALaterReplyKeepsEachCallApart) {
  TempFolder home;
  FakeProviderServer server;
  ChatProgram program(home);
  const std::string id = program.new_conversation();
  program.save_endpoint(server);
  const fs::path files = app_files_folder(home);
  { std::ofstream(files / "one.txt") << "first-note-4411\n"; }
  { std::ofstream(files / "two.txt") << "second-note-7822\n"; }
  server.enqueue(tool_call_reply("internal.files.read_file", {{"path", (files / "one.txt").string()}}, "call_X"));
  server.enqueue(tool_call_reply("internal.files.read_file", {{"path", (files / "two.txt").string()}}, "call_X"));
  server.enqueue(answer_reply("Read both"));

  program.value("send_message", {{"conversationId", id}, {"content", "Read the notes"}, {"runConfig", kUnstreamedRun}});
  const json end = program.wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; });
  ASSERT_EQ(end["status"], "completed") << end;
  program.stop();

  ASSERT_EQ(server.request_count(), 3u);
  const json input = json::parse(server.requests()[2].body)["input"];
  // Each call, in order, with the output that answers it.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::map<std::string, std::string> outputs;
  std::vector<std::string> calls;
  for (const auto& item : input) {
    if (item.value("type", "") == "function_call") calls.push_back(item["call_id"]);
    if (item.value("type", "") == "function_call_output") outputs[item["call_id"]] = item["output"].dump();
  }
  ASSERT_EQ(calls.size(), 2u) << input;
  EXPECT_NE(calls[0], calls[1]);
  ASSERT_EQ(outputs.size(), 2u) << input;
  EXPECT_NE(outputs[calls[0]].find("first-note-4411"), std::string::npos) << input;
  EXPECT_NE(outputs[calls[1]].find("second-note-7822"), std::string::npos) << input;
  Database db(home.path() / "com.morvane.desktop");
  EXPECT_EQ(db.text("SELECT COUNT(*) || '|' || SUM(started) || '|' || COUNT(result_seq) FROM agent_calls"), "2|2|2");
}


ScriptedResponse native_call_reply(const std::string& call_id, const std::string& name, const json& arguments) {
  return ScriptedResponse::json(
      200, responses_object(std::nullopt, {morvane::testing::function_call(call_id, name, arguments)}).dump());
}

// Slips the model can repair cost a corrective turn each, two at most: an
// unknown tool and a missing file, then the answer; a third slip ends the run
// with its own text.
TEST(ChatRunFaultsHeadlessTest, ModelSlipsGetTwoCorrectiveTurns) {
  const std::string unknown =
      "Native tool 'no_such_tool' is unavailable or its definition changed. Search current capabilities and follow "
      "the returned nativeTool or invoke_tool route.";
  struct Case {
    std::string label;
    bool third_slip;
  };
  for (const Case& c : {Case{"two slips", false}, Case{"three slips", true}}) {
    SCOPED_TRACE(c.label);
    TempFolder home;
    FakeProviderServer server;
    ChatProgram program(home);
    const std::string id = program.new_conversation();
    program.save_endpoint(server);
    server.enqueue(native_call_reply("call_1", "no_such_tool", json::object()));
    server.enqueue(native_call_reply("call_2", "no_such_tool", json::object()));
    if (c.third_slip) server.enqueue(native_call_reply("call_3", "no_such_tool", json::object()));
    server.enqueue(answer_reply("Repaired answer"));

    program.value("send_message", {{"conversationId", id}, {"content", "Do it"}, {"runConfig", kUnstreamedRun}});
    const json end = program.wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; });
    json state = program.value("get_conversation_state", {{"id", id}});
    program.stop();
    if (c.third_slip) {
      EXPECT_EQ(end["status"], "failed") << end;
      EXPECT_EQ(end["error"], unknown);
      EXPECT_EQ(server.request_count(), 3u);
    } else {
      ASSERT_EQ(end["status"], "completed") << end;
      ASSERT_EQ(state["messages"].size(), 2u) << state;
      EXPECT_EQ(state["messages"][1]["content"], "Repaired answer");
      ASSERT_EQ(server.request_count(), 3u);
      // The model was told why each slip failed.
      const std::string last = server.requests()[2].body;
      EXPECT_NE(last.find("no_such_tool' is unavailable"), std::string::npos) << last;
    }
    if (c.third_slip) continue;
    Database db(home.path() / "com.morvane.desktop");
    const json run_state = json::parse(db.text("SELECT state_json FROM execution_runs"));
    EXPECT_EQ(run_state["correctiveTurns"], 2) << run_state;
  }
}


// A tool that ran and failed is that call's result, not a slip of the
// model: missing local and workspace files and a FIFO, one per turn, each
// go back to the model as the call's error and cost no corrective turn.
TEST(ChatRunFaultsHeadlessTest, FailedReadsAreResultsAndCostNoCorrectiveTurn) {
  TempFolder home;
  FakeProviderServer server;
  ChatProgram program(home);
  const std::string id = program.new_conversation();
  program.save_endpoint(server);
  const fs::path files = app_files_folder(home);
  fs::create_directories(files);
  const fs::path fifo = files / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> paths = {(files / "missing-1.txt").string(), (files / "gone" / "missing-2.txt").string(),
                                          "absent-1.txt", "folder/absent-2.md", "/threads/" + id + "/absent-3.txt",
                                          fifo.string()};
  for (std::size_t i = 0; i < paths.size(); ++i)
    server.enqueue(tool_call_reply("internal.files.read_file", {{"path", paths[i]}}, "call_" + std::to_string(i + 1)));
  server.enqueue(answer_reply("Read what there was"));

  program.value("send_message", {{"conversationId", id}, {"content", "Read them"}, {"runConfig", kUnstreamedRun}});
  const json end = program.wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; });
  program.stop();
  ASSERT_EQ(end["status"], "completed") << end << "\n" << server.request_count() << "\n" << program.child().stderr_text();
  ASSERT_EQ(server.request_count(), paths.size() + 1);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string output = function_call_outputs(server.requests()[i + 1].body, i + 1, 1)[0];
    EXPECT_NE(output.find(R"("ok":false)"), std::string::npos) << paths[i] << ": " << output;
  }
  EXPECT_NE(function_call_outputs(server.requests()[6].body, 6, 1)[0].find("File '" + fifo.string() + "' is unavailable."),
            std::string::npos);
  Database db(home.path() / "com.morvane.desktop");
  const json run_state = json::parse(db.text("SELECT state_json FROM execution_runs"));
  EXPECT_EQ(run_state["correctiveTurns"], 0) << run_state;
}

// A failed call ends its action: the calls after it are closed as not
// executed, and the model decides.
TEST(ChatRunFaultsHeadlessTest, TheCallsAfterAFailedOneAreClosedAsNotExecuted) {
  TempFolder home;
  FakeProviderServer server;
  ChatProgram program(home);
  const std::string id = program.new_conversation();
  program.save_endpoint(server);
  const std::string present = tool_calls::put(home, "present.txt", "here-4417");
  const json calls = json::array({morvane::testing::invoke_tool_call("call_1", "internal.files.read_file",
                                                                     {{"path", "absent.txt"}}),
                                  morvane::testing::invoke_tool_call("call_2", "internal.files.read_file",
                                                                     {{"path", present}})});
  server.enqueue(ScriptedResponse::json(200, responses_object(std::nullopt, calls).dump()));
  server.enqueue(answer_reply("Decided"));
  program.value("send_message", {{"conversationId", id}, {"content", "Read both"}, {"runConfig", kUnstreamedRun}});
  const json end = program.wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; });
  program.stop();
  ASSERT_EQ(end["status"], "completed") << end;
  ASSERT_EQ(server.request_count(), 2u);
  const auto outputs = function_call_outputs(server.requests()[1].body, 1, 2);
  EXPECT_NE(outputs[0].find(R"("ok":false)"), std::string::npos) << outputs[0];
  EXPECT_NE(outputs[1].find("Not executed: the earlier call of 'internal.files.read_file'"), std::string::npos)
      << outputs[1];
  EXPECT_EQ(outputs[1].find("here-4417"), std::string::npos) << outputs[1];
}

// A compatible server that ignores "stream" answers with one JSON body: the
// run reads it as a plain reply.
TEST(ChatRunFaultsHeadlessTest, APlainJsonAnswerToAStreamingRequestIsRead) {
  TempFolder home;
  FakeProviderServer server;
  server.enqueue(answer_reply("Plain all along"));
  ChatProgram program(home);
  const std::string id = program.new_conversation();
  program.save_endpoint(server);
  program.value("send_message", {{"conversationId", id}, {"content", "Stream please"}});
  const json end = program.wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; });
  ASSERT_EQ(end["status"], "completed") << end;
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(json::parse(server.requests()[0].body)["stream"], true);
  json state = program.value("get_conversation_state", {{"id", id}});
  ASSERT_EQ(state["messages"].size(), 2u) << state;
  EXPECT_EQ(state["messages"][1]["content"], "Plain all along");
  program.stop();
}


// A family is offered only once its handler is bound: without the PDF
// engine's handler no internal.pdf tool is found, offered or called.
TEST(ChatRunFaultsHeadlessTest, CapabilitySearchFindsNoFamilyWithoutItsHandler) {
  TempFolder home;
  FakeProviderServer server;
  // Word and Excel have no handler in this build.
  server.enqueue(native_call_reply("call_find", "internal.capabilities_search", {{"query", "excel"}}));
  server.enqueue(answer_reply("None found"));
  ChatProgram program(home);
  const std::string id = program.new_conversation();
  program.save_endpoint(server);
  program.value("send_message", {{"conversationId", id}, {"content", "Find Office tools"}, {"runConfig", kUnstreamedRun}});
  const json end = program.wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; });
  ASSERT_EQ(end["status"], "completed") << end;
  program.stop();
  ASSERT_EQ(server.request_count(), 2u);
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.body.find("internal.excel."), std::string::npos);
    EXPECT_EQ(request.body.find("internal.word."), std::string::npos);
  }
  EXPECT_NE(server.requests()[1].body.find("call_find"), std::string::npos);
}

}  // namespace
}  // namespace morvane::app::testing
