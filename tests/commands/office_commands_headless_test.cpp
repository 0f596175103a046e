// The Office state as the page reads and re-probes it, on a machine whose
// LibreOffice program is missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/chat_program.hpp"
#include "app/headless_program.hpp"

namespace morvane::commands::office_commands_headless_test {
namespace {

using app::testing::ChatProgram;
using app::testing::TempFolder;
using nlohmann::json;

// Points the program at a path that doesn't exist. The error texts below name the folder of this
// path, not the program file itself.
const std::vector<std::pair<std::string, std::string>> kNoOffice = {
    {"MORVANE_TEST_OFFICE_PROGRAM", "/nonexistent/libreoffice/program/soffice"}};

std::vector<std::string> keys_of(const json& entry) {
  std::vector<std::string> keys;
  for (const auto& item : entry.items()) keys.push_back(item.key());
  return keys;
}

// Follows the state from the first read through three kinds of re-probe. Each one must answer with
// the whole table and emit an event with the same content, whether or not an entry changed.
TEST(OfficeCommandsHeadless, StateListsBothApplicationsAndReprobesOnRequest) {
  TempFolder home;
  ChatProgram program(home, kNoOffice);
  const json state = program.value("get_office_tool_state");
  ASSERT_EQ(state.size(), 2u) << state;
  EXPECT_EQ(state[0]["application"], "word");
  EXPECT_EQ(state[1]["application"], "excel");
  for (const auto& entry : state) {
    std::vector<std::string> keys = keys_of(entry);
    std::ranges::sort(keys);
    // Comparing the sorted list of keys makes an extra key fail as well as a missing one. Fields
    // without a value must be present as null, not left out.
    EXPECT_EQ(keys, (std::vector<std::string>{"activeOperation", "application", "availability", "bitness", "build",
                                              "checkedAt", "lastError", "version"}));
    EXPECT_EQ(entry["availability"], "not_installed");
    // The bitness is reported even though nothing is installed, unlike the version, which stays
    // null.
    EXPECT_EQ(entry["bitness"], "64-bit");
    EXPECT_EQ(entry["version"], nullptr);
    EXPECT_EQ(entry["activeOperation"], nullptr);
    EXPECT_TRUE(entry["checkedAt"].is_string()) << entry;
  }
  EXPECT_EQ(state[0]["lastError"], "LibreOffice Writer is not installed at /nonexistent/libreoffice/program.");
  EXPECT_EQ(state[1]["lastError"], "LibreOffice Calc is not installed at /nonexistent/libreoffice/program.");

  // WORD re-probes only the word entry; one event carries both.
  std::size_t from = program.mark();
  const json word = program.value("recover_office_tool_state", {{"input", {{"application", "WORD"}}}});
  ASSERT_EQ(word.size(), 2u);
  // The excel entry must match in full, including its checkedAt, which shows that it wasn't probed
  // again.
  EXPECT_EQ(word[1], state[1]);
  const json event = program.wait_event("office-tool-state-changed", [](const json&) { return true; }, from);
  EXPECT_EQ(event, word);
  // Counting from the mark taken before the command leaves out events of earlier steps.
  EXPECT_EQ(program.events("office-tool-state-changed", from).size(), 1u);

  // An application the table does not hold changes nothing and still emits.
  from = program.mark();
  const json other = program.value("recover_office_tool_state", {{"input", {{"application", "powerpoint"}}}});
  EXPECT_EQ(other, word);
  EXPECT_EQ(program.wait_event("office-tool-state-changed", [](const json&) { return true; }, from), other);

  from = program.mark();
  // The recheck covers both entries, so its answer is compared with its own event and not with the
  // earlier state, whose times may differ.
  const json recheck = program.value("recheck_office_tool_state");
  EXPECT_EQ(recheck.size(), 2u);
  EXPECT_EQ(program.wait_event("office-tool-state-changed", [](const json&) { return true; }, from), recheck);

  // ask returns the answer with its ok flag and error, which a refused command needs. The missing
  // input is rejected while the arguments are read.
  const json missing = program.ask("recover_office_tool_state");
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(missing["error"],
            "invalid args `input` for command `recover_office_tool_state`: command recover_office_tool_state missing "
            "required key input");
  // A number in place of the name is refused too; only the refusal is pinned here, not its
  // wording.
  const json wrong = program.ask("recover_office_tool_state", {{"input", {{"application", 3}}}});
  EXPECT_EQ(wrong["ok"], false) << wrong;
  program.stop();
}

}  // namespace
}  // namespace morvane::commands::office_commands_headless_test
