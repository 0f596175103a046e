// Workbook creation as a model meets it: a fake provider asks for
// "internal.spreadsheet.create" and the program writes, checks and stores.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "chat_program.hpp"
#include "headless_program.hpp"
#include "tool_call_run.hpp"

namespace morvane::app::testing {
namespace spreadsheet_create {
using tool_calls::run_calls;
using tool_calls::tool_outcomes;
namespace {

constexpr const char* kCreate = "internal.spreadsheet.create";

json budget(json extra = json::object()) {
  json arguments = {{"filename", "budget"},
                    {"sheets", {{{"name", "S"},
                                 {"columns", {{{"header", "Amount"}}}},
                                 {"rows", {{1}, {{{"kind", "formula"}, {"value", "=SUM(A2:A2)"}}}}}}}}};
  arguments.update(extra);
  return arguments;
}

class SpreadsheetCreateHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    program_.emplace(home_);
    conversation_ = program_->new_conversation();
    program_->save_endpoint(server_);
  }
  // The outcomes of one message's calls; the program is stopped afterwards.
  std::vector<json> run(const std::vector<std::pair<std::string, json>>& calls) {
    run_calls(*program_, server_, conversation_, calls);
    return finish();
  }
  // The outcomes of every run so far; the program is stopped.
  std::vector<json> finish() {
    program_->stop();
    program_.reset();
    return tool_outcomes(home_);
  }
  fs::path workspace() const { return tool_calls::conversation_workspace(home_, conversation_); }
  std::vector<std::string> stored() const {
    std::vector<std::string> names;
    if (!fs::exists(workspace())) return names;
    for (const auto& entry : fs::recursive_directory_iterator(workspace())) {
      if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), workspace()).string());
    }
    std::ranges::sort(names);
    return names;
  }
  bool scratch_empty() const { return tool_calls::scratch_is_empty(home_); }

  TempFolder home_;
  FakeProviderServer server_;
  std::optional<ChatProgram> program_;
  std::string conversation_;
};

TEST_F(SpreadsheetCreateHeadless, StoresTheCheckedWorkbookAndReportsItsValidation) {
  const auto outcomes = run({{kCreate, budget()},
                             {kCreate, budget({{"outputPath", "reports/q1"}})},
                             {kCreate, budget({{"outputPath", "reports/q1"}})}});
  ASSERT_EQ(outcomes.size(), 3u) << json(outcomes);
  const json& first = outcomes[0];
  EXPECT_EQ(first["ok"], true) << first;
  EXPECT_EQ(first["summary"], "Created validated XLSX workbook without Microsoft Excel.");
  EXPECT_EQ(first["toolEffect"], "write");
  EXPECT_EQ(first["output"]["validation"].dump(),
            R"({"columnCount":1,"formulaCount":1,"kind":"structural_round_trip","matrixCellCount":3,)"
            R"("populatedCellCount":3,"requiresRecalculation":true,"rowCount":2,"sheetCount":1,"valid":true})");
  EXPECT_EQ(first["output"]["warnings"],
            json::array({"Formula results were not calculated locally. The workbook is marked for full recalculation "
                         "when opened in a compatible spreadsheet application."}));
  EXPECT_NE(first["output"]["artifact"].dump().find("budget.xlsx"), std::string::npos) << first["output"]["artifact"];
  EXPECT_EQ(outcomes[1]["ok"], true) << outcomes[1];
  EXPECT_NE(outcomes[1]["output"]["artifact"].dump().find("reports/q1.xlsx"), std::string::npos) << outcomes[1];
  EXPECT_EQ(outcomes[2]["ok"], false) << outcomes[2];
  EXPECT_NE(outcomes[2].dump().find("reports/q1.xlsx' already exists."), std::string::npos) << outcomes[2];
  EXPECT_EQ(stored(), (std::vector<std::string>{"budget.xlsx", "reports/q1.xlsx"}));
  EXPECT_TRUE(scratch_empty());
  const std::string command = "unzip -p '" + (workspace() / "budget.xlsx").string() + "' xl/workbook.xml";
  std::string workbook_xml;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) workbook_xml.append(buffer, n);
    ::pclose(pipe);
  }
  EXPECT_NE(workbook_xml.find(R"(fullCalcOnLoad="1")"), std::string::npos) << workbook_xml;
}

TEST_F(SpreadsheetCreateHeadless, RefusalsAndFailedReadBacksStoreNothing) {
  json unsafe = budget();
  unsafe["sheets"][0]["rows"] = {{{{"kind", "formula"}, {"value", R"(=HYPERLINK("http://x","y"))"}}}};
  json not_a_date = budget();
  not_a_date["sheets"][0]["columns"][0]["numberFormat"] = "yyyy-mm-dd";
  not_a_date["sheets"][0]["rows"] = json::array({json::array({1})});
  // One refusal per message: a run gives up after a few failed calls.
  for (const json& arguments : {unsafe, budget({{"filename", "con"}}), not_a_date}) {
    run_calls(*program_, server_, conversation_, {{kCreate, arguments}});
  }
  const auto outcomes = finish();
  ASSERT_EQ(outcomes.size(), 3u) << json(outcomes);
  const std::vector<std::string> refusals = {
      "unsafe_formula: function 'HYPERLINK' is not in the reporting formula allowlist at worksheet 'S' row 2, column 1",
      "invalid_filename: filename uses a reserved device name",
      "xlsx_validation_failed: worksheet 'S' row 2, column 1 did not round-trip"};
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    EXPECT_EQ(outcomes[i]["ok"], false) << outcomes[i];
    EXPECT_NE(outcomes[i].dump().find(refusals[i]), std::string::npos) << outcomes[i];
  }
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(scratch_empty());
}

}  // namespace
}  // namespace spreadsheet_create
}  // namespace morvane::app::testing
