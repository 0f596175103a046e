/*
 * Runs the basic document, presentation and spreadsheet readers on a damaged compound file while
 * their parser is made to crash, and checks the error text that comes back. The fixture writes a
 * shell script that kills itself; the test points one environment variable at it, or sets a second
 * one for the spreadsheet reader, calls read, then clears the variable and reads again to get an
 * ordinary refusal. Both variables belong to the whole process, so the tear-down clears them too,
 * even after an assertion has ended the test early.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "documents/office/basic_readers.hpp"
#include "documents/office/office_format.hpp"
#include "documents/office/office_texts.hpp"
#include "platform/limited_process.hpp"

namespace morvane::documents::legacy_helpers_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A compound file signature over bytes no legacy parser can read.
class LegacyHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("office-helpers-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    crasher_ = (folder_ / "crasher").string();
    // The shell puts its own process id in place of $$, so the script ends by SIGSEGV and not with
    // an exit code. The temporary stream closes with the statement, so the script is complete
    // before it is made executable.
    std::ofstream(crasher_) << "#!/bin/sh\nkill -SEGV $$\n";
    fs::permissions(crasher_, fs::perms::owner_all);
  }
  void TearDown() override {
    ::unsetenv("MORVANE_TEST_OFFICE_HELPER");
    ::unsetenv("MORVANE_TEST_CRASH_XLS_READER");
    fs::remove_all(folder_);
  }

  // Writes a fresh file of 8 signature bytes and 600 filler bytes, then picks the reader by the
  // tool's prefix; a tool with neither prefix goes to the presentation reader.
  ReaderResult read(const std::string& name, std::string_view tool) {
    const std::string path = (folder_ / name).string();
    std::ofstream(path, std::ios::binary) << std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) << std::string(600, 'x');
    auto bytes = read_office_source(path);
    auto file = detect_office_bytes(path, *bytes);
    if (!file) return std::unexpected(file.error());
    const OfficeSource source{path, *bytes};
    if (tool.starts_with("internal.document_basic.")) return document_basic_extract(source, *file, tool, json::object());
    if (tool.starts_with("internal.spreadsheet_basic.")) {
      return spreadsheet_basic_reader(source, *file, tool, json::object());
    }
    return presentation_basic_reader(source, *file, tool, json::object());
  }

  fs::path folder_;
  std::string crasher_;
};

TEST_F(LegacyHelpers, AHelperEndedBySignalIsAParserPanicAndTheNextCallWorks) {
  ::setenv("MORVANE_TEST_OFFICE_HELPER", crasher_.c_str(), 1);
  EXPECT_EQ(read("a.doc", "internal.document_basic.extract").error(), "parser_failed: third-party parser panicked");
  EXPECT_EQ(read("a.ppt", "internal.presentation_basic.inspect").error(), "parser_failed: third-party parser panicked");
  ::unsetenv("MORVANE_TEST_OFFICE_HELPER");
  // The real parsers refuse the damaged file with their own words.
  auto doc = read("a.doc", "internal.document_basic.extract");
  ASSERT_FALSE(doc);
  // A message other than the crash text shows that the earlier crash left nothing behind.
  EXPECT_NE(doc.error(), kParserPanicked);
  EXPECT_FALSE(doc.error().empty());

  ::setenv("MORVANE_TEST_CRASH_XLS_READER", "1", 1);
  EXPECT_EQ(read("a.xls", "internal.spreadsheet_basic.inspect").error(), "parser_failed: third-party parser panicked");
  ::unsetenv("MORVANE_TEST_CRASH_XLS_READER");
  auto xls = read("a.xls", "internal.spreadsheet_basic.inspect");
  ASSERT_FALSE(xls);
  EXPECT_NE(xls.error(), kParserPanicked);
}

}  // namespace
}  // namespace morvane::documents::legacy_helpers_test
