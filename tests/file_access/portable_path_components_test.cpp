/*
 * Runs validate_windows_path_components over a table of relative paths and compares the exact
 * message, built from an error template, a label and the offending component.
 */
#include "file_access/portable_path_components.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace morvane::file_access::testing {
namespace {

TEST(PortablePathComponents, RefusesUnsafeAndReservedNames) {
  // A reserved name is caught in any case and with any extension shown, such as Com1.tar, while
  // com10, COM0 and auxiliary only resemble one and pass. For a leading slash the reported
  // component is a backslash, not an empty name.
  const struct {
    const char* path;
    const char* error;  // nullptr: accepted
    const char* component;
  } cases[] = {
      {"dir/file.txt", nullptr, ""},     {"com10/COM0/auxiliary", nullptr, ""},
      {"a/aux.txt", kReservedComponent, "aux.txt"}, {"Com1.tar", kReservedComponent, "Com1.tar"},
      {"x\\LPT9", kReservedComponent, "LPT9"},      {"a/../b", kUnsafeComponent, ".."},
      {"a/./b", kUnsafeComponent, "."},             {"name.", kUnsafeComponent, "name."},
      {"blank /x", kUnsafeComponent, "blank "},     {"c:/x", kUnsafeComponent, "c:"},
      {"a//b", kUnsafeComponent, ""},               {"/etc/passwd", kUnsafeComponent, "\\"},
  };
  for (const auto& c : cases) {
    auto checked = validate_windows_path_components("Archive", c.path);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked.has_value()) << c.path << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.path;
      // The template is picked per row at run time, so fmt::runtime is needed to bypass the
      // compile-time format check.
      EXPECT_EQ(checked.error(), fmt::format(fmt::runtime(c.error), "Archive", c.component)) << c.path;
    }
  }
}

}  // namespace
}  // namespace morvane::file_access::testing
