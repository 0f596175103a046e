/*
 * Runs the built program as a child with no display and checks that its file pickers answer from a
 * script file. Requests and answers travel as one JSON object per line over the child's stdin and
 * stdout.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "app_test_support.hpp"
#include "child_process.hpp"

namespace morvane::app::dialog_script_headless_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The test build's scripted dialogs: each pick takes one line of the script.
TEST(DialogScriptHeadlessTest, PickersAnswerFromTheScriptOneLinePerDialog) {
  testing::TempFolder home;
  const fs::path script = home.path() / "dialogs.txt";
  // A tab separates two paths on one line. The temporary stream closes at the end of the
  // statement, so the file is complete before the child starts.
  std::ofstream(script) << "/srv/prepared folder\n"
                        << "\n"
                        << "/srv/a.txt\t/srv/b.txt\n"
                        << "/srv/one.txt\t/srv/two.txt\n";
  testing::ChildProcess child(testing::kProgram, {"--headless"},
                              {{"XDG_DATA_HOME", home.path().string()},
                               {"DISPLAY", ""},
                               {"WAYLAND_DISPLAY", ""},
                               {"MORVANE_TEST_CREDENTIAL_STORE", "memory"},
                               {"MORVANE_TEST_DIALOG_SCRIPT", script.string()}});
  int next = 0;
  auto pick = [&](const std::string& command) {
    // Each answer is read before the next request is written, so the script is used up in the
    // order of the table.
    child.write(json({{"id", ++next}, {"cmd", command}, {"args", json::object()}}).dump() + "\n");
    auto line = child.read_line(testing::kBound);
    EXPECT_TRUE(line.has_value()) << child.stderr_text();
    // Without a line the answer is a null JSON value, where operator[] yields null, so the
    // expectations fail without a throw.
    json answer = line ? json::parse(*line) : json();
    EXPECT_EQ(answer["ok"], true) << answer;
    return answer["value"];
  };
  const std::pair<std::string, json> cases[] = {
      {"pick_local_folder", "/srv/prepared folder"},
      {"pick_local_file", nullptr},  // an empty line: nothing chosen
      {"pick_local_files", json::array({"/srv/a.txt", "/srv/b.txt"})},
      {"pick_local_file", "/srv/one.txt"},  // a single choice takes the first path
      {"pick_local_folder", nullptr},       // the script is used up
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(pick(command), expected) << command;

  // With the script gone a multiple pick still answers ok, with an empty array where single picks
  // give null.
  fs::remove(script);
  EXPECT_EQ(pick("pick_local_files"), json::array());
  child.close_stdin();
  EXPECT_EQ(child.wait_exit(testing::kBound), 0) << child.stderr_text();
}

}  // namespace
}  // namespace morvane::app::dialog_script_headless_test
