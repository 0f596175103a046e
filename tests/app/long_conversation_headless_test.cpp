#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "chat_program.hpp"
#include "headless_program.hpp"
#include "tool_call_run.hpp"

// Conversations long enough to be compacted more than once stay usable: each
// later message is answered, none is refused for rewriting what the provider
// was already shown.

namespace morvane::app::testing {
namespace {

const json kLongRun = {{"streamingEnabled", false}};

// The fake model: while `calls_left` lasts it asks for eight reads per turn,
// then answers; a compaction request gets a short checkpoint.
struct ReadingModel {
  std::mutex lock;
  std::vector<std::string> paths;
  int calls_left = 0;
  int next_call = 0;
  int compactions = 0;

  std::optional<ScriptedResponse> answer(const morvane::testing::RecordedRequest& request) {
    std::lock_guard guard(lock);
    if (request.body.find("Compact MATERIAL") != std::string::npos) {
      ++compactions;
      return answer_reply("Checkpoint " + std::to_string(compactions) +
                          ": the user asked to read the notes again and again; every read succeeded.");
    }
    if (calls_left <= 0) return answer_reply("All read");
    std::vector<json> calls;
    for (int i = 0; i < 8 && calls_left > 0; ++i, --calls_left) {
      const std::string& path = paths[static_cast<std::size_t>(next_call) % paths.size()];
      calls.push_back(morvane::testing::invoke_tool_call("call_" + std::to_string(++next_call),
                                                         "internal.files.read_file", {{"path", path}}));
    }
    return ScriptedResponse::json(200, responses_object(std::nullopt, calls).dump());
  }
};

json send_and_wait(ChatProgram& program, const std::string& id, const std::string& content) {
  const std::size_t from = program.mark();
  program.value("send_message", {{"conversationId", id}, {"content", content}, {"runConfig", kLongRun}});
  return program.wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; }, from);
}

std::string note_text(int n) {
  std::string text;
  for (int line = 0; text.size() < 1500; ++line)
    text += "Note " + std::to_string(n) + " line " + std::to_string(line) + ": measured " +
            std::to_string(n * 7919 + line * 104729) + " units at station " + std::to_string(line * 31 + n) + ".\n";
  return text;
}

// 300 reads of as many notes in three runs under the default budget of a saved
// endpoint, compacted twice: the next three messages are each answered.
TEST(LongConversationHeadlessTest, ThreeHundredCallsAndTwoCompactionsLeaveTheConversationUsable) {
  TempFolder home;
  FakeProviderServer server;
  auto model = std::make_shared<ReadingModel>();
  for (int n = 0; n < 300; ++n) model->paths.push_back(tool_calls::put(home, "note-" + std::to_string(n) + ".txt", note_text(n)));
  server.set_responder([model](const morvane::testing::RecordedRequest& r) { return model->answer(r); });
  ChatProgram program(home);
  program.save_endpoint(server);
  const std::string id = program.new_conversation();
  for (int run = 0; run < 3; ++run) {
    {
      std::lock_guard guard(model->lock);
      model->calls_left = 100;
    }
    const json end = send_and_wait(program, id, "Read the notes, all of them.");
    ASSERT_EQ(end["status"], "completed") << "run " << run << ": " << end;
  }
  {
    std::lock_guard guard(model->lock);
    EXPECT_EQ(model->next_call, 300);
    EXPECT_GE(model->compactions, 2);
  }
  for (int message = 0; message < 3; ++message) {
    const json end = send_and_wait(program, id, "hi " + std::to_string(message));
    EXPECT_EQ(end["status"], "completed") << end;
  }
  program.stop();
  // Each epoch's requests were rebuilt as they were exposed: none had to be
  // given up for a new epoch.
  EXPECT_EQ(program.child().stderr_text().find("reopened"), std::string::npos);
}

}  // namespace
}  // namespace morvane::app::testing
