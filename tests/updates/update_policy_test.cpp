/*
 * Runs update_policy_disabled over a table of policy files and compares its answer or its exact
 * error. A missing file or a missing key means updates are not disabled, zero means the same, and
 * a non-zero unsigned 32-bit integer disables them. Other values, and content that is not a JSON
 * object, are errors rather than a silent false.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

#include "updates/test_files.hpp"
#include "updates/update_policy.hpp"

namespace morvane::updates {
namespace {

using testing::TempFolder;

TEST(UpdatePolicyTest, OnlyAnUnsignedThirtyTwoBitValueDecides) {
  TempFolder folder;
  const auto file = folder.path() / "policies.json";
  struct Case {
    std::optional<std::string> content;  // none: no file
    std::optional<bool> managed;         // none: the error below
    std::string error = {};
  };
  const std::string invalid = "Unable to read update policy (22).";
  // 4294967295 is the largest 32-bit value and still counts as set; 4294967296 is one too many.
  // 1.0 is refused although it equals a whole number, because the type of the JSON value matters.
  const Case cases[] = {
      {std::nullopt, false},
      {"{}", false},
      {R"({"OtherPolicy":1})", false},
      {R"({"DisableAppUpdates":0})", false},
      {R"({"DisableAppUpdates":1})", true},
      {R"({"DisableAppUpdates":4294967295})", true},
      {R"({"DisableAppUpdates":4294967296})", std::nullopt, invalid},
      {R"({"DisableAppUpdates":-1})", std::nullopt, invalid},
      {R"({"DisableAppUpdates":"1"})", std::nullopt, invalid},
      {R"({"DisableAppUpdates":1.0})", std::nullopt, invalid},
      {R"({"DisableAppUpdates":true})", std::nullopt, invalid},
      {"[1]", std::nullopt, invalid},
      {"not json", std::nullopt, invalid},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file, so that a case without content really runs with none.
    // Removing a file that does not exist is no error.
    std::filesystem::remove(file);
    if (c.content) std::ofstream(file) << *c.content;
    auto disabled = update_policy_disabled(file);
    // Tests whether an answer is expected, not whether it is true: an expected false takes this
    // branch as well.
    if (c.managed) {
      ASSERT_TRUE(disabled) << c.content.value_or("(none)") << ": " << disabled.error();
      EXPECT_EQ(*disabled, *c.managed) << c.content.value_or("(none)");
    } else {
      ASSERT_FALSE(disabled) << c.content.value_or("(none)");
      EXPECT_EQ(disabled.error(), c.error) << c.content.value_or("(none)");
    }
  }
  // A folder where the file should be cannot be read as one.
  std::filesystem::remove(file);
  // The number in the error differs from the one for bad content, so a failed read can be told
  // from a malformed policy.
  std::filesystem::create_directory(file);
  auto folder_read = update_policy_disabled(file);
  ASSERT_FALSE(folder_read);
  EXPECT_EQ(folder_read.error(), "Unable to read update policy (21).");
}

}  // namespace
}  // namespace morvane::updates
