#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chat_program.hpp"
#include "headless_program.hpp"

// Inputs a conversation cannot serve are refused before they are stored or
// fail only their own run: the next message of the conversation is answered.

namespace morvane::app::testing {
namespace {

const json kWholeAnswers = {{"streamingEnabled", false}};

// The database with its write-ahead log, in bytes.
std::uintmax_t limits_stored_bytes(const TempFolder& home) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(data_folder(home)))
    if (entry.is_regular_file() && entry.path().filename().string().starts_with(kDatabaseFileName))
      total += entry.file_size();
  return total;
}

// Sends a message and waits for its run to end; the final status.
std::string limits_send_and_wait(ChatProgram& program, const std::string& id, const std::string& content,
                          const json& run_config = kWholeAnswers) {
  const std::size_t from = program.mark();
  json sent = program.ask("send_message", {{"conversationId", id}, {"content", content}, {"runConfig", run_config}});
  if (sent["ok"] != true) return "refused: " + sent.dump();
  const json end = program.wait_event(
      "agent-progress", [&](const json& p) { return p["conversationId"] == id && p["status"] != "running"; }, from);
  return end.is_null() ? "no end" : end["status"].get<std::string>();
}

std::string limits_last_message(ChatProgram& program, const std::string& id) {
  json state = program.value("get_conversation_state", {{"id", id}});
  return state["messages"].empty() ? "" : state["messages"].back().value("content", "");
}

// A reply whose call has an empty or no id, or more calls than one action
// holds, runs nothing and stores no call: the model is told, answers again,
// and the next message is answered too.
TEST(ChatInputLimitsHeadlessTest, AReplyThatCannotBeRecordedRunsNothingAndTheConversationGoesOn) {
  const std::string patch = "*** Begin Patch\n*** Add File: stray.md\n+# Stray\n*** End Patch";
  const json patch_args = {{"capabilityId", "internal.workspace.apply_patch"}, {"arguments", {{"patch", patch}}}};
  json empty_id = morvane::testing::function_call("", "invoke_tool", patch_args);
  json no_id = empty_id;
  no_id.erase("call_id");
  std::vector<json> many;
  for (int i = 0; i < 10000; ++i)
    many.push_back(morvane::testing::function_call("call_" + std::to_string(i), "invoke_tool", patch_args));
  const std::string big(900 * 1024, 'x');
  const json big_args = {{"capabilityId", "internal.workspace.apply_patch"},
                         {"arguments", {{"patch", "*** Begin Patch\n*** Add File: stray.md\n+" + big + "\n*** End Patch"}}}};
  const json oversized = morvane::testing::function_call("call_big", "invoke_tool", big_args);
  struct Case {
    std::string label;
    std::vector<json> calls;
    std::string feedback;  // what the model is told
  };
  const std::vector<Case> cases = {
      {"empty id", {empty_id}, "The call to tool 'invoke_tool' came without a call id; nothing was run."},
      {"no id", {no_id}, "The call to tool 'invoke_tool' came without a call id; nothing was run."},
      {"ten thousand calls", many, "Tool call actions may include at most 8 call(s) in this run."},
      {"a 900 KB argument", {oversized}, "The arguments of the call to tool 'invoke_tool' are "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempFolder home;
    FakeProviderServer server;
    server.enqueue(ScriptedResponse::json(200, responses_object(std::nullopt, c.calls).dump()));
    server.enqueue(answer_reply("Nothing written"));
    server.enqueue(answer_reply("Hello"));
    ChatProgram program(home);
    const std::string id = program.new_conversation();
    program.save_endpoint(server);
    const auto size_before = limits_stored_bytes(home);
    EXPECT_EQ(limits_send_and_wait(program, id, "Write a file"), "completed");
    EXPECT_EQ(limits_last_message(program, id), "Nothing written");
    EXPECT_EQ(limits_send_and_wait(program, id, "hi"), "completed");
    EXPECT_EQ(limits_last_message(program, id), "Hello");
    program.stop();

    ASSERT_EQ(server.request_count(), 3u);
    EXPECT_NE(server.requests()[1].body.find(c.feedback), std::string::npos) << server.requests()[1].body.substr(0, 4000);
    EXPECT_FALSE(fs::exists(data_folder(home) / "files" / "stray.md"));
    Database db(data_folder(home));
    EXPECT_EQ(db.text("SELECT COUNT(*) FROM agent_calls"), "0");
    EXPECT_LT(limits_stored_bytes(home), size_before + 1024 * 1024);
  }
}


// Every attachment is decided at send: text in any encoding read here is
// given whole, other files are named without contents, and what the model
// cannot be given is refused with a text naming the file. The next message
// of the conversation is always answered.
TEST(ChatInputLimitsHeadlessTest, AttachmentsAreDecidedAtSendAndTheNextMessageIsAnswered) {
  using namespace std::string_literals;
  const std::string png =
      "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9cc\xf8\x0f\0"
      "\0\x01\x01\0\x05\x18\xd8N\0\0\0\0IEND\xaeB`\x82"s;
  std::string random_bytes;
  std::uint32_t seed = 12345;
  for (int i = 0; i < 4096; ++i) {
    seed = seed * 1103515245u + 12345u;
    random_bytes.push_back(static_cast<char>(seed >> 24));
  }
  struct Case {
    std::string label;
    std::string file_name;  // empty: `bytes` is the path itself
    std::string bytes;
    std::string expected;  // in the model's request, or in the refusal
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {"Latin-1 text", "notes.txt", "caf\xe9 cr\xe8me\n", "caf\u00e9 cr\u00e8me"},
      {"cp1252 CSV", "prices.csv", "item;price\n\x93tea\x94;\x80 3\n", "\u201ctea\u201d;\u20ac 3"},
      {"UTF-16 without a mark", "wide.txt", "w\0i\0d\0e\0 \0t\0e\0x\0t\0"s, "wide text"},
      {"text with a NUL", "nul.txt", "abc\0def"s, "Attached file (not text; contents not included): nul.txt"},
      {"a zip", "bundle.zip", "PK\x03\x04\x14\0\0\0\x08\0"s + random_bytes.substr(0, 64),
       "Attached file (not text; contents not included): bundle.zip"},
      {"random bytes", "noise.bin", random_bytes, "Attached file (not text; contents not included): noise.bin"},
      {"the process environment", "", "/proc/self/environ",
       "Attachment source '/proc/self/environ' is a system file under /proc, /sys or /dev and cannot be attached.",
       true},
      {"a PNG on an endpoint without an image bound", "dot.png", png,
       "Attachment 'dot.png' is an image the model endpoint 'Fake' cannot take", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempFolder home;
    FakeProviderServer server;
    if (!c.refused) server.enqueue(answer_reply("Read it"));
    server.enqueue(answer_reply("Hello"));
    ChatProgram program(home);
    const std::string id = program.new_conversation();
    program.save_endpoint(server);
    std::string path = c.bytes;
    if (!c.file_name.empty()) {
      path = (home.path() / c.file_name).string();
      std::ofstream(path, std::ios::binary) << c.bytes;
    }
    json sent = program.ask("send_message", {{"conversationId", id},
                                             {"content", "Look at this"},
                                             {"attachments", json::array({{{"path", path}}})},
                                             {"runConfig", kWholeAnswers}});
    if (c.refused) {
      EXPECT_EQ(sent["ok"], false) << sent;
      EXPECT_NE(sent.dump().find(c.expected), std::string::npos) << sent;
      EXPECT_TRUE(program.value("get_conversation_state", {{"id", id}})["messages"].empty());
    } else {
      ASSERT_EQ(sent["ok"], true) << sent;
      const json end = program.wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; });
      EXPECT_EQ(end["status"], "completed") << end;
      ASSERT_GE(server.request_count(), 1u);
      EXPECT_NE(json::parse(server.requests()[0].body).dump().find(c.expected), std::string::npos)
          << server.requests()[0].body;
    }
    EXPECT_EQ(limits_send_and_wait(program, id, "hi"), "completed");
    EXPECT_EQ(limits_last_message(program, id), "Hello");
    program.stop();
  }
}

// A message longer than the endpoint's budget can compact around is refused
// at send with a text naming the endpoint and the limit; nothing is stored
// and the next message is answered.
TEST(ChatInputLimitsHeadlessTest, AMessageTheEndpointCannotHoldIsRefusedAtSend) {
  TempFolder home;
  FakeProviderServer server;
  server.enqueue(answer_reply("Hello"));
  server.enqueue(answer_reply("Read"));
  ChatProgram program(home);
  const std::string id = program.new_conversation();
  program.save_endpoint(server);
  const std::string key_use_sql = "SELECT COALESCE(MAX(last_used_at), 'never') FROM secret_refs";
  const std::string key_used_before = read_beside(home, key_use_sql);
  json sent = program.ask("send_message", {{"conversationId", id},
                                           {"content", std::string(140000, 'a')},
                                           {"runConfig", kWholeAnswers}});
  EXPECT_EQ(sent["ok"], false) << sent.dump().substr(0, 300);
  EXPECT_EQ(sent["error"], "Message is too long for the model endpoint 'Fake': it can hold at most 23613 characters.");
  EXPECT_TRUE(program.value("get_conversation_state", {{"id", id}})["messages"].empty());
  // A refused send writes nothing, not even the key's last use.
  EXPECT_EQ(read_beside(home, key_use_sql), key_used_before);
  EXPECT_EQ(limits_send_and_wait(program, id, "hi"), "completed");
  // The send that starts a run stamps the key with the run's creation.
  EXPECT_NE(read_beside(home, key_use_sql), key_used_before);
  EXPECT_EQ(limits_last_message(program, id), "Hello");
  // One at the limit is answered.
  EXPECT_EQ(limits_send_and_wait(program, id, std::string(23613, 'b')), "completed");
  program.stop();
}

// A streamed answer's events carry its pieces, joined, not the whole text so
// far: a 100 KB answer in 4-byte pieces writes well under ten times its size.
// A stream past the safety limit is refused at once, in little memory, and
// the next message is answered.
TEST(ChatInputLimitsHeadlessTest, StreamEventsGrowWithTheAnswerAndAHostileStreamIsCut) {
  TempFolder home;
  FakeProviderServer server;
  const std::vector<std::string> small_pieces(25600, "abcd");
  server.enqueue(streamed_answer(small_pieces));
  const std::vector<std::string> big_pieces(51200, std::string(1024, 'z'));
  server.enqueue(streamed_answer(big_pieces));
  server.enqueue(answer_reply("Hello"));
  ChatProgram program(home);
  const std::string id = program.new_conversation();
  program.save_endpoint(server);

  std::size_t from = program.mark();
  EXPECT_EQ(limits_send_and_wait(program, id, "Write a lot", json::object()), "completed");
  std::size_t written = 0;
  std::string streamed;
  for (const auto& event : program.events("agent-stream", from)) {
    written += event.dump().size();
    if (event["kind"] == "text_delta") streamed += event["delta"].get<std::string>();
  }
  EXPECT_EQ(streamed.size(), 102400u);
  EXPECT_LT(written, 10u * 102400u);
  EXPECT_EQ(limits_last_message(program, id).size(), 102400u);

  from = program.mark();
  const auto started = std::chrono::steady_clock::now();
  json sent = program.ask("send_message", {{"conversationId", id}, {"content", "Write more"}});
  ASSERT_EQ(sent["ok"], true) << sent;
  const json end = program.wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; }, from);
  EXPECT_EQ(end["status"], "failed") << end;
  EXPECT_NE(end.value("error", "").find("streamed answer exceeded the 1048576-byte safety limit"), std::string::npos)
      << end;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_LT(peak_rss(program.child().pid()), 200u * 1024 * 1024);

  EXPECT_EQ(limits_send_and_wait(program, id, "hi"), "completed");
  EXPECT_EQ(limits_last_message(program, id), "Hello");
  program.stop();
}

// Ids the store does not know are named in the answer, cut short, rather than
// answered with the storage's own no-row text or echoed whole; a conversation
// with nothing to stop gets one answer whatever its last run did.
TEST(ChatInputLimitsHeadlessTest, UnknownIdsAreNamedAndCutAndAStopWithNothingRunningHasOneAnswer) {
  TempFolder home;
  FakeProviderServer server;
  server.enqueue(answer_reply("Hello"));
  ChatProgram program(home);
  const std::string id = program.new_conversation();
  program.save_endpoint(server);
  const std::string huge(300000, 'x');
  const std::string shown(200, 'x');
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"get_messages", {{"id", huge}}, "Conversation '" + shown + "' was not found"},
      {"export_conversation_history", {{"conversationId", huge}}, "Conversation '" + shown + "' was not found"},
      {"open_message_attachment", {{"attachmentId", huge}}, "Attachment '" + shown + "' was not found"},
      {"stop_active_run", {{"conversationId", huge}}, "Conversation '" + shown + "' was not found"},
      {"stop_active_run", {{"conversationId", id}}, "This conversation has no active run."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const json answer = program.ask(c.command, c.args);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], c.error);
  }
  EXPECT_EQ(limits_send_and_wait(program, id, "hi"), "completed");
  const json after_run = program.ask("stop_active_run", {{"conversationId", id}});
  EXPECT_EQ(after_run["error"], "This conversation has no active run.");
  program.stop();
}

// A provider that refuses with 429 fails only its own run, whether the answer
// was asked for whole or streamed, and the failure names the status.
TEST(ChatInputLimitsHeadlessTest, ARateLimitedRequestFailsItsRunAndTheNextMessageIsAnswered) {
  const std::string refusal = R"({"error":{"message":"Slow down","type":"requests"}})";
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    TempFolder home;
    FakeProviderServer server;
    for (int attempt = 0; attempt < 3; ++attempt) server.enqueue(ScriptedResponse::json(429, refusal));
    server.enqueue(answer_reply("Hello"));
    ChatProgram program(home);
    const std::string id = program.new_conversation();
    program.save_endpoint(server);
    const json config = {{"streamingEnabled", streamed}};
    const std::size_t from = program.mark();
    program.value("send_message", {{"conversationId", id}, {"content", "Busy?"}, {"runConfig", config}});
    const json end = program.wait_event(
        "agent-progress", [&](const json& p) { return p["conversationId"] == id && p["status"] != "running"; }, from);
    ASSERT_FALSE(end.is_null());
    EXPECT_EQ(end["status"], "failed") << end;
    // Whole or streamed, the person reads the provider's words and the status;
    // the run's details keep the whole text with its class.
    EXPECT_EQ(end.value("error", ""), "OpenAI answered 429 Too Many Requests: Slow down") << end;
    const json state = program.value("get_conversation_state", {{"id", id}});
    std::string detail;
    for (const auto& step : state["steps"])
      if (step["stepType"] == "run_failure") detail = step.value("detail", "");
    EXPECT_TRUE(detail.starts_with("service.unavailable: OpenAI ")) << detail;
    EXPECT_NE(detail.find("request failed with HTTP 429: "), std::string::npos) << detail;
    EXPECT_NE(detail.find("Slow down"), std::string::npos) << detail;
    EXPECT_EQ(state["runs"][0]["summary"], "OpenAI answered 429 Too Many Requests: Slow down") << state["runs"];
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(limits_send_and_wait(program, id, "hi"), "completed");
    EXPECT_EQ(limits_last_message(program, id), "Hello");
    program.stop();
  }
}

}  // namespace
}  // namespace morvane::app::testing
