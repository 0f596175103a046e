/*
 * Asks for a module that does not exist and checks the whole error text, which names the module
 * and then the running program's folder.
 */
#include "utils/program_module.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morvane {
namespace {

TEST(ProgramModule, AMissingModuleFailsWithItsNameAndWhereItWasLookedFor) {
  const auto folder = executable_folder();
  ASSERT_TRUE(folder.has_value());
  auto loaded = load_program_module("libmorvane_absent.so", "entry");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), "libmorvane_absent.so is not installed beside " + folder->string());
}

}  // namespace
}  // namespace morvane
