#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "process_program.hpp"

namespace morvane::app::input_caps_headless_test {
namespace {

using nlohmann::json;
using testing::TempFolder;
using testing::processes::ProcessProgram;
using testing::processes::board;
using testing::processes::edge;
using testing::processes::error_text;

// Names and values that would be kept with a record have caps, each refused
// with a text naming the field before anything is stored.
TEST(InputCapsHeadlessTest, OversizedNamesAndValuesAreRefusedAndNothingIsStored) {
  TempFolder home;
  ProcessProgram program(home);
  const std::string huge(10 * 1024 * 1024, 'n');
  const json agent = {{"name", "a"}, {"cardUrl", "http://127.0.0.1:9/c"}, {"enabled", true}};
  json named = agent;
  named["name"] = huge;
  json long_url = agent;
  long_url["cardUrl"] = "http://127.0.0.1:9/" + std::string(100000, 'c');
  json at_cap = agent;
  at_cap["name"] = std::string(256, 'a');

  EXPECT_EQ(error_text(program.ask("save_a2a_agent", {{"config", named}})), "A2A agent name cannot exceed 256 bytes");
  EXPECT_EQ(error_text(program.ask("save_a2a_agent", {{"config", long_url}})),
            "A2A Agent Card URL cannot exceed 8192 bytes");
  EXPECT_EQ(program.value("list_a2a_agents"), json::array());
  EXPECT_EQ(program.ask("save_a2a_agent", {{"config", at_cap}})["ok"], true);

  EXPECT_EQ(error_text(program.ask("create_process_group", {{"input", {{"name", huge}}}})),
            "Process group name cannot exceed 256 bytes");
  EXPECT_EQ(program.value("list_process_groups"), json::array());

  // Undeclared values count as well: they are kept with the run.
  const std::string process = program.publish(board({}, {edge("e1", "terminal-start", "terminal-stop")}));
  const std::string thread = program.new_conversation();
  EXPECT_EQ(error_text(program.start(thread, process, {{"extra", huge}})), "Start input values cannot exceed 1 MB.");
  EXPECT_EQ(program.value("list_process_runs"), json::array());
  program.stop();
}

}  // namespace
}  // namespace morvane::app::input_caps_headless_test
