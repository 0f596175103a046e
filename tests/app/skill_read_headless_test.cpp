#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "chat_program.hpp"

namespace morvane::app::testing {
namespace {

// A run reads exactly the skills the skill commands list: a disabled skill
// is no longer visible to it.
TEST(SkillReadHeadless, RunsReadTheSkillsTheServiceLists) {
  TempFolder home;
  FakeProviderServer server;
  ChatProgram program(home);
  const std::string conversation = program.new_conversation();
  program.save_endpoint(server);
  const json saved = program.value("save_skill", {{"input", {{"name", "My Skill!"}, {"description", "Does things"},
                                                             {"body", "# Steps"}, {"enabled", true}}}});
  ASSERT_EQ(saved["id"], "my-skill");

  const auto read_in_turn = [&](const std::string& call_id) {
    const json call = morvane::testing::function_call(call_id, "internal_read_skill", {{"id", "my-skill"}});
    server.enqueue(ScriptedResponse::json(200, responses_object(std::nullopt, {call}).dump()));
    server.enqueue(answer_reply("Done"));
    const std::size_t mark = program.mark();
    program.value("send_message", {{"conversationId", conversation}, {"content", "Use the skill"},
                                   {"runConfig", {{"streamingEnabled", false}}}});
    const json progress =
        program.wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; }, mark);
    EXPECT_EQ(progress["status"], "completed") << progress;
    const json request = json::parse(server.requests().back().body);
    for (const json& item : request["input"]) {
      if (item.value("type", "") == "function_call_output" && item["call_id"] == call_id) {
        return item["output"].is_string() ? item["output"].get<std::string>() : item["output"].dump();
      }
    }
    return std::string();
  };

  const json first = json::parse(read_in_turn("call_1"))["output"];
  EXPECT_EQ(first["id"], "skill:my-skill") << first;
  EXPECT_EQ(first["name"], "My Skill!");
  EXPECT_EQ(first["content"], saved["content"]);

  program.value("set_skill_enabled", {{"input", {{"id", "my-skill"}, {"enabled", false}}}});
  EXPECT_NE(read_in_turn("call_2").find("Skill is not visible in this run"), std::string::npos);

  // A skill listed with a blocking error is served to no run: not in its
  // skill list, not readable.
  program.value("set_skill_enabled", {{"input", {{"id", "my-skill"}, {"enabled", true}}}});
  {
    std::ofstream out(data_folder(home) / "files" / "skills" / "my-skill" / "SKILL.md", std::ios::binary);
    out << "---\nname: My Skill!\ndescription: Does things\n---\n" << std::string((1 << 20) + 1, 'x');
  }
  EXPECT_EQ(program.value("list_skills")[0]["diagnostics"], json::array({"SKILL.md cannot exceed 1 MiB."}));
  EXPECT_NE(read_in_turn("call_3").find("Skill is not visible in this run"), std::string::npos);
  EXPECT_NE(server.requests().back().body.find(R"(\"skills\":[])"), std::string::npos);
  program.stop();
}

}  // namespace
}  // namespace morvane::app::testing
