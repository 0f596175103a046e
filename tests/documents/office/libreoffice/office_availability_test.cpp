/*
 * Checks how an office application moves between available, busy, wedged and not_installed as
 * calls begin and finish. A test first builds a FakeInstall, which points an environment variable
 * at a made-up program folder and reprobes, and then reads the state back from snapshots. That
 * state sits behind free functions and lasts from call to call, so the reprobe is what gives a
 * test its known start.
 */
#include "documents/office/libreoffice/office_availability.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "utils/ids.hpp"

namespace morvane::documents {
namespace {

namespace fs = std::filesystem;

// A program folder with the program and both components.
struct FakeInstall {
  fs::path folder = fs::temp_directory_path() / new_prefixed_id("office-install-test");
  FakeInstall() {
    fs::create_directories(folder);
    std::ofstream(folder / "soffice") << "#!/bin/sh\n";
    fs::permissions(folder / "soffice", fs::perms::owner_all);
    // Opening a stream and dropping it leaves an empty file: the probe has to be content with the
    // component being there.
    std::ofstream(folder / "libswlo.so");
    std::ofstream(folder / "libsclo.so");
    ::setenv("MORVANE_TEST_OFFICE_PROGRAM", (folder / "soffice").c_str(), 1);
    // The probe runs last because it needs the files and the variable in place. A constructor
    // cannot use ASSERT, which returns from a void function.
    EXPECT_TRUE(reprobe_office_applications(std::nullopt).has_value());
  }
  ~FakeInstall() {
    ::unsetenv("MORVANE_TEST_OFFICE_PROGRAM");
    fs::remove_all(folder);
  }
};

// An application that the snapshot does not list gives a default-constructed status, not a failure
// here.
OfficeApplicationStatus status_of(std::string_view application) {
  for (auto& status : office_state_snapshot()) {
    if (status.application == application) return status;
  }
  return {};
}

TEST(OfficeAvailability, RunningCallsKeepTheApplicationBusyAndATimeoutWedgesItUntilAReprobe) {
  FakeInstall install;
  EXPECT_TRUE(office_application_available("excel"));
  ASSERT_TRUE(begin_office_operation("excel", "internal.excel.inspect").has_value());
  ASSERT_TRUE(begin_office_operation("excel", "internal.excel.search").has_value());
  EXPECT_EQ(status_of("excel").availability, "busy");
  // With two calls running, the one that began last is named.
  EXPECT_EQ(status_of("excel").active_operation, "internal.excel.search");
  EXPECT_FALSE(office_application_available("excel"));
  // Running calls are counted: two begins need two finishes, so after this one the application is
  // still busy.
  finish_office_operation("excel", std::nullopt, false);
  EXPECT_EQ(status_of("excel").availability, "busy");  // the other call still runs
  EXPECT_FALSE(office_application_available("excel"));
  finish_office_operation("excel", std::nullopt, false);
  EXPECT_EQ(status_of("excel").availability, "available");
  EXPECT_EQ(status_of("excel").active_operation, std::nullopt);

  ASSERT_TRUE(begin_office_operation("word", "internal.word.inspect").has_value());
  ASSERT_TRUE(begin_office_operation("word", "internal.word.search").has_value());
  const std::string timeout = "office_timeout: internal.word.inspect did not complete before the deadline";
  // The timeout is reported while the second call still runs. The clean finish after it must
  // neither lift the wedge nor wipe the error text.
  finish_office_operation("word", timeout, true);
  finish_office_operation("word", std::nullopt, false);
  EXPECT_EQ(status_of("word").availability, "wedged");
  EXPECT_EQ(status_of("word").last_error, timeout);
  auto refused = begin_office_operation("word", "internal.word.render");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "word is wedged.");
  EXPECT_EQ(begin_office_operation("powerpoint", "x").error(), "Unknown Office application 'powerpoint'.");

  // The name is given with a capital and still reaches "word"; the reprobe also drops the stored
  // error.
  auto reprobed = reprobe_office_applications(std::string("Word"));
  ASSERT_TRUE(reprobed.has_value());
  EXPECT_EQ(status_of("word").availability, "available");
  EXPECT_EQ(status_of("word").last_error, std::nullopt);
}

TEST(OfficeAvailability, AMissingComponentIsNotInstalled) {
  FakeInstall install;
  // Removed after the constructor has probed, so only the next reprobe can notice the loss.
  fs::remove(install.folder / "libsclo.so");
  auto reprobed = reprobe_office_applications(std::string("excel"));
  ASSERT_TRUE(reprobed.has_value());
  // Although only excel was named, the answer holds a second application, whose component is still
  // in the folder.
  EXPECT_EQ((*reprobed)[0].availability, "available");
  EXPECT_EQ((*reprobed)[1].availability, "not_installed");
  EXPECT_EQ(begin_office_operation("excel", "internal.excel.inspect").error(), "excel is not_installed.");
}

}  // namespace
}  // namespace morvane::documents
