// Word and Excel tools as a model meets them: a fake provider asks for the
// calls and the program runs them on LibreOffice, or on a scripted helper
// that hangs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "chat_program.hpp"
#include "headless_program.hpp"
#include "tool_call_run.hpp"
#include "utils/sha256.hpp"

namespace morvane::app::testing {
namespace office_tools {
using tool_calls::put;
using tool_calls::run_calls;
using tool_calls::tool_outcomes;
namespace {

std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

class OfficeToolsHeadless : public ::testing::Test {
 protected:
  void start(const std::vector<std::pair<std::string, std::string>>& env = {}) {
    program_.emplace(home_, env);
    conversation_ = program_->new_conversation();
    program_->save_endpoint(server_);
  }
  std::vector<json> finish() {
    program_->stop();
    program_.reset();
    return tool_outcomes(home_);
  }
  fs::path workspace() const { return data_folder(home_) / "files" / "workspace" / conversation_; }
  bool scratch_empty() const {
    const fs::path scratch = data_folder(home_) / "scratch";
    return !fs::exists(scratch) || fs::is_empty(scratch);
  }

  TempFolder home_;
  FakeProviderServer server_;
  std::optional<ChatProgram> program_;
  std::string conversation_;
};

TEST_F(OfficeToolsHeadless, WordCreateStoresTheCheckedDocumentWithItsVisualCheck) {
  start();
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += "Line " + std::to_string(i) + "\n";
  run_calls(*program_, server_, conversation_,
            {{"internal.word.create", {{"content", "Hello"}, {"outputPath", "hello.docx"}}},
             {"internal.word.create", {{"content", long_text}, {"outputPath", "long.docx"}}}});
  const auto outcomes = finish();
  ASSERT_EQ(outcomes.size(), 2u) << json(outcomes);
  const json& first = outcomes[0];
  ASSERT_EQ(first["ok"], true) << first;
  EXPECT_EQ(first["summary"], "Created validated Office artifact.");
  EXPECT_EQ(first["toolEffect"], "write");
  const json& output = first["output"];
  EXPECT_FALSE(output.contains("outputPath")) << output;
  EXPECT_FALSE(output.contains("qaPdfPath")) << output;
  EXPECT_TRUE(output.contains("artifact")) << output;
  EXPECT_EQ(output["semanticValidation"]["paragraphCount"], 1) << output;
  EXPECT_EQ(output["text"], "Hello");
  const auto& pages = output["visualQa"]["structuredContent"]["pages"];
  ASSERT_EQ(pages.size(), 1u) << output["visualQa"]["structuredContent"];
  EXPECT_EQ(pages[0]["fullPageImage"]["maxDim"], 1200);
  EXPECT_EQ(first["requiresFollowUp"], false);
  const fs::path stored = workspace() / "hello.docx";
  ASSERT_TRUE(fs::exists(stored));
  std::ifstream in(stored, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(output["sha256"], sha256_hex(bytes));
  EXPECT_NE(shell_output("unzip -p '" + stored.string() + "' word/document.xml").find("Hello"), std::string::npos);

  EXPECT_EQ(outcomes[1]["ok"], true) << outcomes[1];
  EXPECT_EQ(outcomes[1]["requiresFollowUp"], true);
  EXPECT_TRUE(scratch_empty());
}

TEST_F(OfficeToolsHeadless, ExcelRefusalsAndLimits) {
  start();
  const std::string sheet = put(home_, "book.xlsx", "");
  // A real workbook first, made by the tool itself.
  run_calls(*program_, server_, conversation_,
            {{"internal.excel.create",
              {{"operations", {{{"cell", "A1"}, {"type", "set_value"}, {"value", 2}},
                               {{"cell", "A2"}, {"type", "set_formula"}, {"formula", "=MEDIAN(A1:A1)"}}}},
               {"outputPath", "book.xlsx"}}}});
  const fs::path made = workspace() / "book.xlsx";
  ASSERT_TRUE(fs::exists(made));
  fs::copy_file(made, sheet, fs::copy_options::overwrite_existing);
  const std::string xls = put(home_, "old.xls", "");
  fs::remove(xls);
  ASSERT_EQ(std::system(("cd '" + fs::path(xls).parent_path().string() +
                         "' && /usr/bin/soffice --headless -env:UserInstallation=file://" +
                         fs::path(xls).parent_path().string() + "/profile --convert-to xls book.xlsx "
                         "--outdir . > /dev/null 2>&1 && mv book.xls old.xls && rm -rf profile")
                            .c_str()),
            0);
  std::ifstream in(sheet, std::ios::binary);
  const std::string digest = sha256_hex(std::string((std::istreambuf_iterator<char>(in)), {}));
  std::ifstream xin(xls, std::ios::binary);
  const std::string xls_digest = sha256_hex(std::string((std::istreambuf_iterator<char>(xin)), {}));
  const std::vector<std::pair<std::string, json>> calls = {
      {"internal.excel.apply_operations", {{"path", sheet}, {"expectedSha256", std::string(64, '0')}, {"operations", json::array()}}},
      {"internal.excel.apply_operations",
       {{"path", xls}, {"expectedSha256", xls_digest}, {"outputPath", "converted.xlsx"},
        {"operations", {{{"cell", "B1"}, {"type", "set_formula"}, {"formula", "=MEDIAN(A1:A2)"}}}}}},
      {"internal.excel.apply_operations",
       {{"path", sheet}, {"expectedSha256", digest}, {"operations", {{{"cell", "A1"}, {"type", "merge"}}}}}},
      {"internal.excel.apply_operations",
       {{"path", sheet}, {"expectedSha256", digest},
        {"operations", {{{"cell", "A1"}, {"type", "set_formula"}, {"formula", "=WEBSERVICE(\"http://127.0.0.1:9/\")"}}}}}},
      {"internal.excel.read_range", {{"path", sheet}, {"sheet", "Nope"}}},
      {"internal.excel.read_range", {{"path", sheet}, {"range", "A1:CV501"}}},
      {"internal.excel.read_range", {{"path", sheet}, {"range", "A1:A2"}}},
  };
  // One call per message: a run gives up after a few failed calls.
  for (const auto& call : calls) run_calls(*program_, server_, conversation_, {call});
  const auto outcomes = finish();
  ASSERT_EQ(outcomes.size(), 1 + calls.size()) << json(outcomes);
  auto error_of = [&](std::size_t i) { return outcomes[1 + i].dump(); };
  EXPECT_NE(error_of(0).find("checksum_mismatch: expected " + std::string(64, '0') + ", found " + digest),
            std::string::npos)
      << error_of(0);
  ASSERT_EQ(outcomes[2]["ok"], true) << outcomes[2];
  EXPECT_EQ(outcomes[2]["output"]["conversion"],
            json::parse(R"({"conversionPerformed":true,"outputFormat":"xlsx","sourceFormat":"xls","warnings":[]})"));
  EXPECT_NE(error_of(2).find("unsupported_excel_operation: merge"), std::string::npos) << error_of(2);
  EXPECT_NE(error_of(3).find("unsafe_formula: function 'WEBSERVICE' can reach the network"), std::string::npos)
      << error_of(3);
  EXPECT_NE(error_of(4).find("office_dispatch_failed: member=Item kind=property_get hresult=0x"), std::string::npos)
      << error_of(4);
  EXPECT_NE(error_of(5).find("cell_limit_exceeded: range exceeds 50,000 cells"), std::string::npos) << error_of(5);
  ASSERT_EQ(outcomes[7]["ok"], true) << outcomes[7];
  EXPECT_EQ(outcomes[7]["output"]["rows"], json::parse("[[2],[2]]"));
  EXPECT_TRUE(scratch_empty());
}

TEST_F(OfficeToolsHeadless, AHungCallWedgesWordUntilAReprobe) {
  const fs::path helper = home_.path() / "hang.sh";
  std::ofstream(helper) << "#!/bin/sh\nsleep 600.7373 &\nwait\n";
  fs::permissions(helper, fs::perms::owner_all);
  start({{"MORVANE_TEST_OFFICE_HELPER", helper.string()}, {"MORVANE_TEST_OFFICE_DEADLINE_MS", "1500"}});
  const std::string doc = put(home_, "a.docx", "x");
  run_calls(*program_, server_, conversation_,
            {{"internal.word.inspect", {{"path", doc}}}, {"internal.word.search", {{"path", doc}}}});
  const json state = program_->value("get_office_tool_state");
  EXPECT_EQ(state[0]["availability"], "wedged") << state;
  const std::string timeout = "office_timeout: internal.word.inspect did not complete before the deadline";
  EXPECT_EQ(state[0]["lastError"], timeout);
  EXPECT_EQ(shell_output("pgrep -f 600.7373 || true"), "");
  // File access changes are not held up by the hung call.
  EXPECT_EQ(program_->ask("get_settings")["ok"], true);
  const json recovered = program_->value("recover_office_tool_state", {{"input", {{"application", "word"}}}});
  EXPECT_EQ(recovered[0]["availability"], "available") << recovered;
  const auto outcomes = finish();
  ASSERT_EQ(outcomes.size(), 2u) << json(outcomes);
  EXPECT_NE(outcomes[0].dump().find(timeout), std::string::npos) << outcomes[0];
  EXPECT_NE(outcomes[1].dump().find("word is wedged."), std::string::npos) << outcomes[1];
}

}  // namespace
}  // namespace office_tools
}  // namespace morvane::app::testing
