/*
 * Drives the chat program from outside as a child process, with a fake model provider on the other
 * end, to check how messages, runs, approvals and restarts behave. A test gets a temporary home,
 * queues provider replies, saves an endpoint, sends commands and waits for progress events. It
 * then compares the conversation state, the request bodies the provider received and, in some
 * tests, the database rows. Replies must be queued before the step that makes the model call, and
 * an endpoint must be saved and selected before a send can start a run. The home folder outlives a
 * program object, so a second program on the same home sees what the first one stored.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include "chat_program.hpp"
#include "headless_program.hpp"

namespace morvane::app::testing {
namespace {

// Plain replies: the fake answers with whole JSON bodies.
const json kPlainRun = {{"streamingEnabled", false}};

// A file below the application's own files folder, which every run may read.
std::string granted_note(const TempFolder& home) {
  // An ofstream creates no missing folders and only records a failed open in its own state, so the
  // tests call this after a ChatProgram has already worked on the same home.
  const std::string note = (home.path() / "com.morvane.desktop" / "files" / "note.txt").string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is handed out.
  std::ofstream(note) << "granted note\n";
  return note;
}

// Each bad send must be turned away by one particular check, so the inputs break one limit at a
// time and the exact error text shows which check answered.
TEST(ChatRunHeadlessTest, SendRefusesBadMessagesAndAnUnselectedEndpoint) {
  TempFolder home;
  FakeProviderServer server;
  ChatProgram program(home);
  const std::string id = program.new_conversation();
  // The endpoint exists but is not selected, so a message that passes the content checks still has
  // nowhere to go. That is what the last case needs.
  program.save_endpoint(server, /*selected=*/false);

  // Indexes 0 to 20 give 21 entries with very short paths, so the count is what breaks the limit
  // here and not the path size.
  json many = json::array();
  for (int i = 0; i < 21; ++i) many.push_back({{"path", "/tmp/a" + std::to_string(i)}});
  // One slash plus 32768 letters is 32769 bytes, one more than 32 * 1024. With a single attachment
  // the count is fine, so the shared error text can only come from the path size.
  const json long_path = json::array({{{"path", "/" + std::string(32768, 'p')}}});
  struct Case {
    std::string label;
    json args;
    std::string error;
  };
  // 256 KB is 256 * 1024 = 262144 bytes, so 262145 is the smallest size refused and 262144 the
  // largest accepted. Content made of spaces, a newline and a tab counts as no content at all.
  const std::vector<Case> cases = {
      {"content above 256 KB", {{"content", std::string(262145, 'a')}}, "Message content cannot exceed 256 KB."},
      {"21 attachments", {{"content", "hi"}, {"attachments", many}}, "Message attachments exceed the allowed count or path size."},
      {"a path above 32 KB", {{"content", "hi"}, {"attachments", long_path}},
       "Message attachments exceed the allowed count or path size."},
      {"nothing", {{"content", " \n\t "}}, "Message content or attachments are required"},
      // Exactly 256 KB passes the size check and meets the endpoint check.
      {"an endpoint not selected", {{"content", std::string(262144, 'a')}}, "No active model endpoint is configured."},
  };
  for (const auto& c : cases) {
    json args = c.args;
    args["conversationId"] = id;
    // ask returns the whole answer with its ok and error fields, which a command that is expected
    // to fail needs. Where success is expected the tests use value, which gives the command's
    // result directly.
    json answer = program.ask("send_message", args);
    EXPECT_EQ(answer["ok"], false) << c.label;
    EXPECT_EQ(answer["error"], c.error) << c.label;
  }
  // One check after the loop covers all five sends: a refusal that had stored its message, opened
  // a run or called the provider would leave a trace in one of these three places.
  json state = program.value("get_conversation_state", {{"id", id}});
  EXPECT_TRUE(state["messages"].empty()) << state;
  EXPECT_TRUE(state["runs"].empty()) << state;
  EXPECT_EQ(server.request_count(), 0u);
  program.stop();
}

// No runConfig is passed here, unlike the tests that use kPlainRun, so the answer arrives in
// pieces and both the pieces and the final stored text can be checked.
TEST(ChatRunHeadlessTest, AMessageStreamsItsAnswerAndCompletesTheRun) {
  TempFolder home;
  FakeProviderServer server;
  // The pieces join to "Hello there". The space sits at the end of the second piece, so trimming
  // single pieces would show up as "Hellothere".
  server.enqueue(streamed_answer({"Hel", "lo ", "there"}));
  ChatProgram program(home);
  const std::string id = program.new_conversation();
  program.save_endpoint(server);

  json sent = program.value("send_message", {{"conversationId", id}, {"content", "  Say hello  "}});
  // The state is read only after this event. Read earlier, it could still lack the assistant
  // message and show the run as running.
  json done = program.wait_progress("completed", "Run completed");
  ASSERT_FALSE(done.is_null());

  const auto progress = program.events("agent-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress[0]["sequence"], 1);
  EXPECT_EQ(progress[0]["status"], "running");
  EXPECT_EQ(progress[0]["action"], "Planning next turn");
  EXPECT_EQ(progress[0]["conversationId"], id);
  EXPECT_EQ(progress[0]["progressEvent"]["kind"], "thinking");
  // Numbers must rise strictly but may leave gaps. Only the first one is fixed, at 1.
  for (std::size_t i = 1; i < progress.size(); ++i)
    EXPECT_GT(progress[i]["sequence"].get<std::uint64_t>(), progress[i - 1]["sequence"].get<std::uint64_t>());
  // Only text_delta events carry answer text, so other kinds are skipped. The joined text must
  // equal the assistant message stored below.
  std::string streamed;
  for (const auto& delta : program.events("agent-stream"))
    if (delta["kind"] == "text_delta") streamed += delta["delta"].get<std::string>();
  EXPECT_EQ(streamed, "Hello there");

  json state = program.value("get_conversation_state", {{"id", id}});
  ASSERT_EQ(state["messages"].size(), 2u) << state;
  EXPECT_EQ(state["messages"][0]["role"], "user");
  // The message was sent with two spaces on each side. It is stored trimmed, and the conversation
  // title is the same trimmed text.
  EXPECT_EQ(state["messages"][0]["content"], "Say hello");
  EXPECT_EQ(state["messages"][1]["role"], "assistant");
  EXPECT_EQ(state["messages"][1]["content"], "Hello there");
  ASSERT_EQ(state["runs"].size(), 1u) << state;
  EXPECT_EQ(state["runs"][0]["status"], "completed") << state["runs"];
  EXPECT_EQ(state["activeRun"]["summary"], "Hello there");
  EXPECT_EQ(state["conversation"]["title"], "Say hello");
  program.stop();
}

// An attached text file is stored with the message and reaches the model;
// a send whose second file cannot be read leaves neither its message nor the
// first file's stored copy behind.
TEST(ChatRunHeadlessTest, AttachedFilesAreStoredWithTheMessageOrNotAtAll) {
  TempFolder home;
  TempFolder sources;
  FakeProviderServer server;
  server.enqueue(answer_reply("Read it"));
  ChatProgram program(home);
  const std::string id = program.new_conversation();
  program.save_endpoint(server);
  const fs::path notes = sources.path() / "notes.txt";
  std::ofstream(notes) << "alpha-beta-5521";
  const fs::path pipe = sources.path() / "pipe";
  // A FIFO exists as a path but is not a regular file. A blocking open for reading would wait for
  // a writer that never comes, so the refusal has to rest on the file type.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  // The good file comes first and the FIFO second, so the failure comes after a file that could
  // already have been copied. In the other order the cleanup would not be tested.
  json refused = program.ask("send_message", {{"conversationId", id},
                                              {"content", "Two files"},
                                              {"attachments", {{{"path", notes.string()}}, {{"path", pipe.string()}}}},
                                              {"runConfig", kPlainRun}});
  EXPECT_EQ(refused["error"], "Attachment source '" + pipe.string() + "' is not a regular file.") << refused;
  // Stored copies are kept in a folder named after the conversation id. The folder itself may stay
  // behind after a refusal, so both a missing and an empty one pass.
  const fs::path stored = home.path() / "com.morvane.desktop" / "files" / "workspace" / id;
  EXPECT_TRUE(!fs::exists(stored) || fs::is_empty(stored)) << "the first file's copy is removed again";
  json state = program.value("get_conversation_state", {{"id", id}});
  EXPECT_TRUE(state["messages"].empty()) << state;

  // Blank content is allowed when there is an attachment, while blank content alone is refused.
  // The three spaces are trimmed, so the message is stored with empty text.
  program.value("send_message", {{"conversationId", id},
                                 {"content", "   "},
                                 {"attachments", {{{"path", notes.string()}}}},
                                 {"runConfig", kPlainRun}});
  ASSERT_FALSE(program.wait_progress("completed", "Run completed").is_null());
  // A count of one also shows that the refused send never reached the provider.
  ASSERT_EQ(server.request_count(), 1u);
  const std::string body = server.requests()[0].body;
  EXPECT_NE(body.find("--- BEGIN ATTACHMENT: notes.txt ---"), std::string::npos) << body;
  EXPECT_NE(body.find("alpha-beta-5521"), std::string::npos) << body;
  state = program.value("get_conversation_state", {{"id", id}});
  ASSERT_EQ(state["messages"].size(), 2u) << state;
  EXPECT_EQ(state["messages"][0]["content"], "");
  ASSERT_EQ(state["messages"][0]["attachments"].size(), 1u) << state["messages"][0];
  // A default-constructed directory_iterator is the end iterator, so the distance is the number of
  // entries. notes.txt was part of two sends, and a copy left over from the refused one would make
  // this 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(stored), fs::directory_iterator()), 1);
  program.stop();
}

// A text file the model could never read whole is refused at send, before
// it is stored or projected, without the program holding copies of it; the
// conversation goes on.
TEST(ChatRunHeadlessTest, ATextAttachmentBeyondTheModelsContextIsRefusedAtSend) {
  TempFolder home;
  TempFolder sources;
  FakeProviderServer server;
  server.enqueue(answer_reply("Hello"));
  ChatProgram program(home);
  const std::string id = program.new_conversation();
  program.save_endpoint(server);
  const fs::path huge = sources.path() / "huge.log";
  {
    // The inner block closes the stream, so the whole file is on disk before its size is checked
    // and it is attached. Each line is 1023 letters plus a newline, 1024 bytes, and 100 * 1024 of
    // them make 100 MiB.
    std::ofstream out(huge, std::ios::binary);
    const std::string line(1023, 'x');
    for (int i = 0; i < 100 * 1024; ++i) out << line << '\n';
  }
  ASSERT_EQ(fs::file_size(huge), std::uintmax_t{100} << 20);

  json refused = program.ask("send_message", {{"conversationId", id},
                                              {"content", "Summarise it"},
                                              {"attachments", {{{"path", huge.string()}}}},
                                              {"runConfig", kPlainRun}});
  EXPECT_EQ(refused["error"], "Attachment 'huge.log' is larger than the model's context can hold.") << refused;
  const fs::path stored = home.path() / "com.morvane.desktop" / "files" / "workspace" / id;
  EXPECT_TRUE(!fs::exists(stored) || fs::is_empty(stored));
  json state = program.value("get_conversation_state", {{"id", id}});
  EXPECT_TRUE(state["messages"].empty()) << state;
  EXPECT_TRUE(state["runs"].empty()) << state;
  // The bound is 200 MiB, twice the file size, so a program that held two whole copies at once
  // would exceed it. The figure is taken by process id and therefore before the program is
  // stopped.
  EXPECT_LT(peak_rss(program.child().pid()), std::uint64_t{200} << 20);

  // The one queued reply must still be unused here. The request count of 1 below confirms that the
  // refused send made no model call and that this one did.
  program.value("send_message", {{"conversationId", id}, {"content", "hi"}, {"runConfig", kPlainRun}});
  ASSERT_FALSE(program.wait_progress("completed", "Run completed").is_null());
  ASSERT_EQ(server.request_count(), 1u);
  state = program.value("get_conversation_state", {{"id", id}});
  ASSERT_EQ(state["messages"].size(), 2u) << state;
  EXPECT_EQ(state["messages"][0]["content"], "hi");
  EXPECT_EQ(state["messages"][1]["content"], "Hello");
  program.stop();
}

// The first reply ends its run without a tool call, so there is no later turn for the queued
// message to join. It has to wait for the run to end and then start one of its own.
TEST(ChatRunHeadlessTest, AMessageDuringTheLastModelCallIsQueuedAndStartsTheNextRun) {
  TempFolder home;
  FakeProviderServer server;
  server.enqueue(streamed_answer({"First answer"}).held());
  server.enqueue(streamed_answer({"Second answer"}));
  ChatProgram program(home);
  const std::string id = program.new_conversation();
  program.save_endpoint(server);

  program.value("send_message", {{"conversationId", id}, {"content", "First"}});
  // The second message must arrive while the first model call is open. Waiting for the request,
  // with its reply held back, ensures that; without it the message could be sent before the call
  // had begun.
  ASSERT_TRUE(server.wait_for_requests(1, kBound));
  json queued = program.value("send_message", {{"conversationId", id}, {"content", "Also this"}});
  ASSERT_EQ(queued["pendingSteers"].size(), 1u) << queued;
  EXPECT_EQ(queued["pendingSteers"][0]["content"], "Also this");
  EXPECT_EQ(queued["runs"].size(), 1u) << "a steer starts no run of its own";
  EXPECT_EQ(queued["activeRun"]["status"], "running");

  server.release_held();
  const json first = program.wait_progress("completed", "Run completed");
  ASSERT_FALSE(first.is_null());
  // Both runs end with the same status and action, so a second plain wait could be satisfied by
  // the first run's event. Comparing runId picks out the follow-up run.
  const json second = program.wait_event("agent-progress", [&](const json& p) {
    return p["status"] == "completed" && p["runId"] != first["runId"];
  });
  ASSERT_FALSE(second.is_null());

  json state = program.value("get_conversation_state", {{"id", id}});
  EXPECT_TRUE(state["pendingSteers"].empty()) << state;
  EXPECT_EQ(state["runs"].size(), 2u);
  // Joining role and text into one list lets a single comparison check order, count and content.
  // The queued message belongs after the first answer, though it was sent before that answer
  // arrived.
  std::vector<std::string> transcript;
  for (const auto& message : state["messages"])
    transcript.push_back(message["role"].get<std::string>() + ":" + message["content"].get<std::string>());
  EXPECT_EQ(transcript, (std::vector<std::string>{"user:First", "assistant:First answer", "user:Also this",
                                                   "assistant:Second answer"}));
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_NE(server.requests()[1].body.find("Also this"), std::string::npos) << "the follow-up run sends the steer";
  program.stop();
}

// The counterpart of the test above: a tool call obliges the run to ask the model again, and the
// queued message goes out with that next request instead of starting a new run.
TEST(ChatRunHeadlessTest, AMessageDuringATurnThatCallsAToolJoinsTheSameRun) {
  TempFolder home;
  FakeProviderServer server;
  ChatProgram program(home);
  const std::string id = program.new_conversation();
  program.save_endpoint(server);
  const std::string note = granted_note(home);
  // The reply names the note's real path, so it can be queued only after the note is written.
  // Holding it keeps the first turn open until the second message is in the queue.
  server.enqueue(tool_call_reply("internal.files.read_file", {{"path", note}}).held());
  server.enqueue(answer_reply("Both done"));

  program.value("send_message", {{"conversationId", id}, {"content", "Read the note"}, {"runConfig", kPlainRun}});
  ASSERT_TRUE(server.wait_for_requests(1, kBound));
  json queued = program.value("send_message", {{"conversationId", id}, {"content", "And say hi"}});
  ASSERT_EQ(queued["pendingSteers"].size(), 1u);
  server.release_held();
  ASSERT_FALSE(program.wait_progress("completed", "Run completed").is_null());

  json state = program.value("get_conversation_state", {{"id", id}});
  EXPECT_EQ(state["runs"].size(), 1u) << "the steer joined the run between its turns";
  EXPECT_TRUE(state["pendingSteers"].empty());
  ASSERT_EQ(server.request_count(), 2u);
  // Both texts must be in the same request: the note's text shows that the tool ran, and the other
  // that the queued message joined this turn.
  const std::string second = server.requests()[1].body;
  EXPECT_NE(second.find("granted note"), std::string::npos);
  EXPECT_NE(second.find("And say hi"), std::string::npos);
  program.stop();
}

// A turn that calls a tool, then one that answers: each step is shown once
// started and once done, in that order, each report with a larger number,
// and every shown step is the row stored under its id.
TEST(ChatRunHeadlessTest, EveryStepOfAToolTurnIsShownInOrderAsItIsStored) {
  TempFolder home;
  FakeProviderServer server;
  ChatProgram program(home);
  const std::string id = program.new_conversation();
  program.save_endpoint(server);
  const std::string note = granted_note(home);
  server.enqueue(tool_call_reply("internal.files.read_file", {{"path", note}}));
  server.enqueue(answer_reply("Read it"));

  program.value("send_message", {{"conversationId", id}, {"content", "Read the note"}, {"runConfig", kPlainRun}});
  ASSERT_FALSE(program.wait_progress("completed", "Run completed").is_null());
  // Events are compared after the stop, when the program can send no more, so an extra late event
  // would also break the exact list below.
  program.stop();

  std::vector<std::string> shown;
  std::vector<std::string> step_ids;
  // Starting from 0 means that the first sequence number must be at least 1, and each later one
  // larger than the one before.
  std::uint64_t last = 0;
  for (const json& p : program.events("agent-progress")) {
    EXPECT_GT(p["sequence"].get<std::uint64_t>(), last) << p;
    last = p["sequence"].get<std::uint64_t>();
    const json& item = p["progressEvent"];
    shown.push_back(item["kind"].get<std::string>() + " " + item["status"].get<std::string>() + " " +
                    p["action"].get<std::string>());
    const std::string item_id = item["id"];
    // Eight events are expected but only six belong to steps. The opening "Planning next turn" and
    // the closing "Run completed" have ids of another form and are left out.
    if (item_id.starts_with("step")) step_ids.push_back(item_id);
  }
  // The tool call starts and ends inside the first turn, so that turn's completed entry comes
  // after the tool's. In step_ids the first turn is therefore 0 and 3, the tool 1 and 2, and the
  // second turn 4 and 5.
  const std::vector<std::string> expected = {"thinking running Planning next turn",
                                             "thinking running thinking",
                                             "tool_call running Run internal.files.read_file",
                                             "tool_call completed Run internal.files.read_file",
                                             "thinking completed thinking",
                                             "thinking running thinking",
                                             "thinking completed thinking",
                                             "system completed Run completed"};
  EXPECT_EQ(shown, expected);
  ASSERT_EQ(step_ids.size(), 6u);
  // Started and done: the same step each time.
  EXPECT_EQ(step_ids[0], step_ids[3]);
  EXPECT_EQ(step_ids[1], step_ids[2]);
  EXPECT_EQ(step_ids[4], step_ids[5]);
  EXPECT_NE(step_ids[0], step_ids[4]);

  Database db(home.path() / "com.morvane.desktop");
  // The rows are ordered by the ids already seen in the events, so the check does not depend on
  // stored times. Since the table is read without a filter, an unexpected fourth row would change
  // the text and fail the comparison.
  EXPECT_EQ(db.text("SELECT group_concat(id || ' ' || step_type || ' ' || status, ',') FROM "
                    "(SELECT * FROM execution_steps ORDER BY CASE id WHEN '" + step_ids[0] + "' THEN 0 WHEN '" +
                    step_ids[1] + "' THEN 1 ELSE 2 END)"),
            step_ids[0] + " orchestrator completed," + step_ids[1] + " tool_call completed," + step_ids[4] +
                " orchestrator completed");
  // The loop count is 2 because the run took two turns, one that asked for the tool and one that
  // answered.
  EXPECT_EQ(db.text("SELECT status || ' ' || json_extract(state_json, '$.loopIteration') FROM execution_runs"),
            "completed 2");
}

// A turn's start is stored with the end of the turn before, and the first
// one with the reads it starts from: when it cannot be stored, what came
// before stays stored and shown as done, and the run fails with that
// write's error.
TEST(ChatRunHeadlessTest, WhatCameBeforeATurnStaysDoneWhenTheTurnsStepCannotBeStored) {
  struct Case {
    const char* name;
    int turns_stored;  // orchestrator steps stored before the refused one
    std::size_t requests;
    std::vector<std::string> shown;
    // Step types and statuses sorted by type name, not by time, which is why run_failure stands
    // before tool_call.
    std::string rows;
    // One "1" for each tool call that has a stored result and "0" for one without; empty when the
    // run never got as far as a call.
    std::string calls;
  };
  // With a limit of 0 the very first turn is refused, since 0 >= 0, and no request goes out. With
  // a limit of 1 the first turn passes, since 0 >= 1 is false, its tool call runs after one
  // request, and the second turn is refused at 1 >= 1.
  const std::vector<Case> cases = {
      {"the first turn", 0, 0, {"thinking running", "system failed"}, "run_failure failed", ""},
      {"the second turn",
       1,
       1,
       {"thinking running", "thinking running", "tool_call running", "tool_call completed", "thinking completed",
        "system failed"},
       "orchestrator completed,run_failure failed,tool_call completed",
       "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder home;
    FakeProviderServer server;
    std::string id;
    {
      // This first start creates the tables and the conversation. The trigger can only be added
      // once execution_steps exists, and the program is stopped before the test changes its
      // database.
      ChatProgram program(home);
      id = program.new_conversation();
      program.stop();
    }
    {
      Database db(home.path() / "com.morvane.desktop");
      // The count is taken per run, so it is the number of turns this run has already stored.
      // RAISE(ABORT) undoes the insert and returns the given text as the error, which the run
      // summary is searched for below.
      db.exec("CREATE TRIGGER one_turn BEFORE INSERT ON execution_steps WHEN NEW.step_type = 'orchestrator' AND "
              "(SELECT COUNT(*) FROM execution_steps WHERE run_id = NEW.run_id AND step_type = 'orchestrator') >= " +
              std::to_string(c.turns_stored) + " BEGIN SELECT RAISE(ABORT, 'no more turns'); END;");
    }
    const std::string note = granted_note(home);
    server.enqueue(tool_call_reply("internal.files.read_file", {{"path", note}}));
    // Neither case gets this far. It is queued so that a run that wrongly went on would get an
    // answer and show up in the request count and the final status.
    server.enqueue(answer_reply("Never asked for"));
    ChatProgram program(home);
    program.save_endpoint(server);
    program.value("send_message", {{"conversationId", id}, {"content", "Read the note"}, {"runConfig", kPlainRun}});
    ASSERT_FALSE(program.wait_progress("failed", "Run failed").is_null());
    program.stop();

    EXPECT_EQ(server.request_count(), c.requests);
    std::vector<std::string> shown;
    for (const json& p : program.events("agent-progress"))
      shown.push_back(p["progressEvent"]["kind"].get<std::string>() + " " +
                      p["progressEvent"]["status"].get<std::string>());
    EXPECT_EQ(shown, c.shown);
    Database db(home.path() / "com.morvane.desktop");
    EXPECT_EQ(db.text("SELECT group_concat(step_type || ' ' || status, ',') FROM "
                      "(SELECT * FROM execution_steps ORDER BY step_type)"),
              c.rows);
    EXPECT_EQ(db.text("SELECT status FROM execution_runs"), "failed");
    // Finding the trigger's own text shows that the run failed because of the refused write and
    // not for some other reason.
    EXPECT_NE(db.text("SELECT summary FROM execution_runs").find("no more turns"), std::string::npos);
    // group_concat over no rows gives NULL, and IFNULL turns that into the empty text that the
    // first case expects.
    EXPECT_EQ(db.text("SELECT IFNULL(group_concat(result_seq IS NOT NULL), '') FROM agent_calls"), c.calls);
  }
}

TEST(ChatRunHeadlessTest, StopDuringAModelCallFailsTheRunOnce) {
  TempFolder home;
  FakeProviderServer server;
  server.enqueue(answer_reply("Too late").held());
  ChatProgram program(home);
  const std::string id = program.new_conversation();
  program.save_endpoint(server);

  program.value("send_message", {{"conversationId", id}, {"content", "Work slowly"}});
  ASSERT_TRUE(server.wait_for_requests(1, kBound));
  // The provider's reply is still held, so the run is reported as failed without waiting for the
  // model call to return.
  json stopped = program.value("stop_active_run", {{"conversationId", id}});
  EXPECT_EQ(stopped["activeRun"]["status"], "failed") << stopped;
  EXPECT_EQ(stopped["activeRun"]["summary"], "Stopped by user");
  // A stop has its own action, "Run stopped", distinct from "Run failed". The event texts end with
  // a full stop while the stored summary does not.
  const json event = program.wait_progress("failed", "Run stopped");
  EXPECT_EQ(event["error"], "Stopped by user.");
  EXPECT_EQ(event["progressEvent"]["detail"], "Stopped by user.");

  json again = program.ask("stop_active_run", {{"conversationId", id}});
  EXPECT_EQ(again["ok"], false);
  EXPECT_EQ(again["error"], "This conversation has no active run.");

  // The late reply changes nothing once the program has let the run end.
  server.release_held();
  program.stop();
  // The database is read only after the stop, so nothing the late reply might have caused can
  // still be on its way.
  Database db(home.path() / "com.morvane.desktop");
  EXPECT_EQ(db.text("SELECT status || '|' || summary FROM execution_runs"), "failed|Stopped by user");
  EXPECT_EQ(db.text("SELECT COUNT(*) FROM execution_messages WHERE role = 'assistant'"), "0");
  // Despite its name this holds all the progress events, whatever their status, and the loop looks
  // for a completion among them.
  const auto completed = program.events("agent-progress");
  for (const auto& p : completed) EXPECT_NE(p["action"], "Run completed") << p;
}

TEST(ChatRunHeadlessTest, ARunCutShortByAKillIsFailedAtTheNextStart) {
  TempFolder home;
  FakeProviderServer server;
  server.enqueue(answer_reply("Never delivered").held());
  server.enqueue(answer_reply("Back again"));
  std::string id;
  {
    ChatProgram program(home);
    id = program.new_conversation();
    program.save_endpoint(server);
    program.value("send_message",
                  {{"conversationId", id}, {"content", "Before the kill"}, {"runConfig", kPlainRun}});
    ASSERT_TRUE(server.wait_for_requests(1, kBound));
    // SIGKILL cannot be caught, so the program has no chance to record how the run ended and
    // leaves it unfinished in the database.
    ASSERT_TRUE(program.child().signal(SIGKILL));
    // This also collects the exit status, so the old process is gone before a second program opens
    // the same home.
    program.child().wait_exit(kBound);
  }
  server.release_held();

  ChatProgram program(home);
  program.value("start_application_services");
  json state = program.value("get_conversation_state", {{"id", id}});
  EXPECT_EQ(state["activeRun"]["status"], "failed") << state;
  EXPECT_EQ(state["activeRun"]["summary"], "Interrupted because the app closed before the run completed.");
  ASSERT_EQ(state["messages"].size(), 1u) << "the message stored before the kill stays";
  EXPECT_EQ(state["messages"][0]["content"], "Before the kill");
  // The test build keeps keys in memory only: the key is given again.
  program.save_endpoint(server, true, 1);

  program.value("send_message",
                {{"conversationId", id}, {"content", "After the restart"}, {"runConfig", kPlainRun}});
  ASSERT_FALSE(program.wait_progress("completed", "Run completed").is_null());
  json after = program.value("get_conversation_state", {{"id", id}});
  EXPECT_EQ(after["runs"].size(), 2u);
  // Three messages: the one from before the kill, the new one and its answer. The interrupted run
  // added no answer of its own, so the new one is at index 2.
  ASSERT_EQ(after["messages"].size(), 3u);
  EXPECT_EQ(after["messages"][2]["content"], "Back again");
  program.stop();
}

TEST(ChatRunHeadlessTest, ClosingTheProgramEndsARunThatWaitsForTheModel) {
  TempFolder home;
  FakeProviderServer server;
  server.enqueue(answer_reply("Never delivered").held());
  ChatProgram program(home);
  const std::string id = program.new_conversation();
  program.save_endpoint(server);
  program.value("send_message",
                {{"conversationId", id}, {"content", "Take your time"}, {"runConfig", kPlainRun}});
  ASSERT_TRUE(server.wait_for_requests(1, kBound));
  // Within the bound, though the held call would wait for minutes.
  program.stop();
  server.release_held();

  ChatProgram again(home);
  again.value("start_application_services");
  // An orderly close leaves the same summary as a kill. It is read after the next start, so this
  // check does not tell whether the closing or the starting program wrote it.
  json state = again.value("get_conversation_state", {{"id", id}});
  EXPECT_EQ(state["activeRun"]["status"], "failed");
  EXPECT_EQ(state["activeRun"]["summary"], "Interrupted because the app closed before the run completed.");
  again.stop();
}

TEST(ChatRunHeadlessTest, AnUngrantedFileReadWaitsAndRunsOnceApproved) {
  TempFolder home;
  // The probe lies directly in the home folder, outside the application's own files folder, so
  // reading it needs the user's approval.
  const std::string probe = (home.path() / "probe.txt").string();
  { std::ofstream(probe) << "probe-content-7431\n"; }
  FakeProviderServer server;
  server.enqueue(tool_call_reply("internal.files.read_file", {{"path", probe}}));
  server.enqueue(answer_reply("Read it"));
  ChatProgram program(home);
  const std::string id = program.new_conversation();
  program.save_endpoint(server);

  program.value("send_message", {{"conversationId", id}, {"content", "Read the probe"}, {"runConfig", kPlainRun}});
  ASSERT_FALSE(program.wait_progress("waiting", "Waiting for approval").is_null());
  json waiting = program.value("get_conversation_state", {{"id", id}});
  ASSERT_FALSE(waiting["pendingCapabilityApproval"].is_null()) << waiting;
  EXPECT_EQ(waiting["pendingCapabilityApproval"]["capabilityId"], "internal.files.read_file");
  // Still one request: while the run waits, the model is told nothing about the outcome of its
  // tool call.
  EXPECT_EQ(server.request_count(), 1u);

  // The mark is taken before the approval, so the waits below look only at later events. Taken
  // after it, the mark could skip events the resumed run had already sent.
  const std::size_t from = program.mark();
  json approved = program.value("approve_pending_file_access", {{"conversationId", id}, {"permanent", false}});
  EXPECT_TRUE(approved["pendingCapabilityApproval"].is_null()) << approved;
  ASSERT_FALSE(program.wait_progress("running", "Executing approved action", from).is_null());
  ASSERT_FALSE(program.wait_progress("completed", "Run completed", from).is_null());
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_NE(server.requests()[1].body.find("probe-content-7431"), std::string::npos)
      << "the read ran";
  program.stop();

  Database db(home.path() / "com.morvane.desktop");
  const std::string state_text = db.text("SELECT state_json FROM execution_runs");
  const json state = json::parse(state_text);
  // A temporary approval lives in the run's own state and covers just this path for reading. The
  // comparison is with the whole array, so a wider or second grant would fail it.
  const json grant = {{"path", probe}, {"kind", "file"}, {"tier", "read"}};
  EXPECT_EQ(state["temporaryFileAccessGrants"], json::array({grant})) << state;
  EXPECT_EQ(db.text("SELECT COUNT(*) FROM file_access_grants WHERE path = '" + probe + "'"), "0")
      << "a temporary approval stores no grant";
}

// The same waiting read as above, but approved for good: the grant must then appear in the
// settings and not just in the state of one run.
TEST(ChatRunHeadlessTest, APermanentFileApprovalStoresTheGrantAndResumes) {
  TempFolder home;
  const std::string probe = (home.path() / "kept.txt").string();
  { std::ofstream(probe) << "kept-content-2210\n"; }
  FakeProviderServer server;
  server.enqueue(tool_call_reply("internal.files.read_file", {{"path", probe}}));
  server.enqueue(answer_reply("Kept"));
  ChatProgram program(home);
  const std::string id = program.new_conversation();
  program.save_endpoint(server);

  program.value("send_message", {{"conversationId", id}, {"content", "Read it"}, {"runConfig", kPlainRun}});
  ASSERT_FALSE(program.wait_progress("waiting", "Waiting for approval").is_null());
  const std::size_t from = program.mark();
  program.value("approve_pending_file_access", {{"conversationId", id}, {"permanent", true}});
  ASSERT_FALSE(program.wait_progress("completed", "Run completed", from).is_null());
  EXPECT_NE(server.requests().back().body.find("kept-content-2210"), std::string::npos);
  json grants = program.value("get_settings")["fileAccessGrants"];
  // The settings may list other grants too, so one entry with this path is enough.
  bool stored = false;
  for (const auto& grant : grants) stored = stored || grant["displayPath"] == probe;
  EXPECT_TRUE(stored) << grants;
  program.stop();
}

TEST(ChatRunHeadlessTest, AResumedRunRefusesAnEndpointPointedElsewhere) {
  TempFolder home;
  const std::string probe = (home.path() / "probe.txt").string();
  { std::ofstream(probe) << "probe\n"; }
  FakeProviderServer server;
  FakeProviderServer elsewhere;
  server.enqueue(tool_call_reply("internal.files.read_file", {{"path", probe}}));
  // One reply is queued on the first server and none on the other, because the resumed run must be
  // refused before it makes another call.
  ChatProgram program(home);
  const std::string id = program.new_conversation();
  program.save_endpoint(server);

  program.value("send_message", {{"conversationId", id}, {"content", "Read it"}, {"runConfig", kPlainRun}});
  ASSERT_FALSE(program.wait_progress("waiting", "Waiting for approval").is_null());
  // The same endpoint id, now pointing at another host.
  program.save_endpoint(elsewhere, true, 1);
  const std::size_t from = program.mark();
  program.value("approve_pending_file_access", {{"conversationId", id}, {"permanent", false}});
  const json failed = program.wait_progress("failed", "Run failed", from);
  EXPECT_EQ(failed["error"], "The model endpoint 'Fake' changed its connection since this run started; start a new run.");
  // This one request was made before the approval wait, so the resumed run called neither server.
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(elsewhere.request_count(), 0u) << "the key never goes to a host the run did not start with";
  program.stop();
}

// Three ways on from a waiting write are tried in turn: refused commands that leave it waiting, a
// rejection that ends the run, and a revision that ends it and starts another. Later steps rely on
// the runs made by earlier ones.
TEST(ChatRunHeadlessTest, AWriteRequestIsRejectedOrSentBackForRevision) {
  TempFolder home;
  FakeProviderServer server;
  // Another run's workspace: the write waits for the user.
  const json write_v1 = {{"path", "/processes/p1/drafts"}};
  server.enqueue(tool_call_reply("internal.workspace.create_folder", write_v1));
  ChatProgram program(home);
  const std::string id = program.new_conversation();
  program.save_endpoint(server);

  program.value("send_message", {{"conversationId", id}, {"content", "Write notes"}, {"runConfig", kPlainRun}});
  // Waiting for the first event that is not "running", and not for "waiting" itself, means that a
  // run that fails shows its error at once instead of using up the time limit.
  const json wrote = program.wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; });
  ASSERT_EQ(wrote["status"], "waiting") << wrote["error"];
  json waiting = program.value("get_conversation_state", {{"id", id}});
  // Kept as a copy because the request is gone from the state once it is rejected, while its name
  // and id are needed for the database check at the end.
  const json pending = waiting["pendingCapabilityApproval"];
  ASSERT_FALSE(pending.is_null()) << waiting;

  struct Refusal {
    std::string command;
    json args;
    std::string error;
  };
  // Feedback of blanks or of a single zero byte counts as empty; the byte is built with a length
  // because a plain literal would end before it. 300 * 1024 = 307200 bytes breaks the 256 KB
  // limit, while 30000 passes that and breaks only the endpoint's limit of 23613 characters.
  const std::vector<Refusal> refusals = {
      {"approve_pending_file_access", {{"conversationId", id}, {"permanent", true}},
       "Permanent approval is only available for file access requests."},
      {"request_pending_write_change", {{"conversationId", id}, {"feedback", " \n "}},
       "Revision feedback cannot be empty"},
      {"request_pending_write_change", {{"conversationId", id}, {"feedback", std::string(1, '\0')}},
       "Revision feedback cannot be empty"},
      {"request_pending_write_change", {{"conversationId", id}, {"feedback", std::string(300 * 1024, 'x')}},
       "Message content cannot exceed 256 KB."},
      {"request_pending_write_change", {{"conversationId", id}, {"feedback", std::string(30000, 'x')}},
       "Message is too long for the model endpoint 'Fake': it can hold at most 23613 characters."},
  };
  for (const auto& refusal : refusals) {
    json answer = program.ask(refusal.command, refusal.args);
    EXPECT_EQ(answer["ok"], false) << refusal.command;
    EXPECT_EQ(answer["error"], refusal.error) << refusal.command;
  }
  // After all five refusals the run must still be waiting, or the rejection below would have
  // nothing to act on.
  EXPECT_EQ(program.value("get_conversation_state", {{"id", id}})["activeRun"]["status"], "waiting");

  // A message sent while the run waits is queued, and starts no run.
  std::size_t from = program.mark();
  json queued = program.value("send_message", {{"conversationId", id}, {"content", "Meanwhile"}});
  ASSERT_EQ(queued["pendingSteers"].size(), 1u) << queued;
  EXPECT_EQ(queued["activeRun"]["status"], "waiting");

  // Queued before the rejection, because ending the run lets the waiting message start the next
  // one, which may call the model straight away.
  server.enqueue(answer_reply("Noted"));
  json rejected = program.value("reject_pending_write", {{"conversationId", id}});
  EXPECT_TRUE(rejected["pendingCapabilityApproval"].is_null());
  // The run is found by its summary, since the list may already hold the follow-up run. Without a
  // match this stays null and the assertion below stops the test.
  json first_run;
  for (const auto& run : rejected["runs"])
    if (run["summary"] == "Write request rejected by user") first_run = run;
  ASSERT_FALSE(first_run.is_null()) << rejected["runs"];
  EXPECT_EQ(first_run["status"], "completed");
  // The note about the rejection is stored for the model, as the database check at the end shows,
  // but must not appear among the messages given to the user.
  for (const auto& message : rejected["messages"])
    EXPECT_EQ(message["content"].get<std::string>().find("tool_feedback"), std::string::npos) << "hidden";
  // The queued message starts the next run once the rejected one has ended.
  const json follow_up = program.wait_progress("completed", "Run completed", from);
  ASSERT_FALSE(follow_up.is_null());
  EXPECT_NE(follow_up["runId"], first_run["id"]);
  // The rejected run must end without another turn. Only the follow-up run may plan one after the
  // mark.
  for (const auto& event : program.events("agent-progress", from))
    EXPECT_FALSE(event["action"] == "Planning next turn" && event["runId"] == first_run["id"]) << event;

  // A second request, sent back with feedback: a new run starts with it.
  server.enqueue(tool_call_reply("internal.workspace.create_folder", write_v1, "call_2"));
  server.enqueue(answer_reply("Revised"));
  // A new mark is essential: the next wait accepts any status but "running", and the events of the
  // first two runs would already satisfy it.
  from = program.mark();
  program.value("send_message", {{"conversationId", id}, {"content", "Write again"}, {"runConfig", kPlainRun}});
  const json again = program.wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; }, from);
  ASSERT_EQ(again["status"], "waiting") << again;
  // Read while the request is still pending, because the revision message built below must contain
  // this name.
  const std::string name = program.value("get_conversation_state", {{"id", id}})["pendingCapabilityApproval"]
                               ["capabilityName"];
  from = program.mark();
  // The feedback is sent with spaces around it and is trimmed before it is placed at the end of
  // the revision message, which becomes the newest message of the conversation.
  json revised = program.value("request_pending_write_change", {{"conversationId", id}, {"feedback", "  use v2  "}});
  const std::string revision =
      "Do not execute the pending write request for " + name + " yet. Revise the plan using this feedback:\n\nuse v2";
  ASSERT_FALSE(revised["messages"].empty());
  EXPECT_EQ(revised["messages"].back()["content"], revision);
  EXPECT_EQ(revised["activeRun"]["status"], "running");
  ASSERT_FALSE(program.wait_progress("running", "Revising pending write request", from).is_null());
  ASSERT_FALSE(program.wait_progress("completed", "Run completed", from).is_null());
  EXPECT_NE(server.requests().back().body.find("use v2"), std::string::npos);
  program.stop();

  Database db(home.path() / "com.morvane.desktop");
  // Both sides are compared as parsed JSON, so the order of the keys in the stored text does not
  // matter.
  const json feedback = json::parse(
      db.text("SELECT content FROM execution_messages WHERE agent_name = 'orchestrator_tool_feedback'"));
  EXPECT_EQ(feedback, json({{"message", "The pending write request for " + pending["capabilityName"].get<std::string>() +
                                            " was rejected by the user."},
                            {"tool", pending["capabilityId"]},
                            {"type", "tool_feedback"}}));
  // Offset 2 picks the third run to start: the first was rejected, the second answered
  // "Meanwhile", the third was sent back and the fourth carries the revision. rowid settles the
  // order when two runs have the same start time.
  EXPECT_EQ(db.text("SELECT summary FROM execution_runs ORDER BY started_at, rowid LIMIT 1 OFFSET 2"),
            "Write request sent back for revision");
}

}  // namespace
}  // namespace morvane::app::testing
