#include "utils/own_environment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace morvane {
namespace {

TEST(OwnEnvironment, SetsOnlyWhatIsUnsetAndListsWhatItSet) {
  ::setenv("MORVANE_TEST_USER_SET", "user", 1);
  ::unsetenv("MORVANE_TEST_OWN_A");
  ::unsetenv("MORVANE_TEST_OWN_B");

  set_own_variable("MORVANE_TEST_OWN_A", "1");
  set_own_variable("MORVANE_TEST_USER_SET", "ours");
  set_own_variable("MORVANE_TEST_OWN_B", "");

  EXPECT_STREQ(std::getenv("MORVANE_TEST_OWN_A"), "1");
  EXPECT_STREQ(std::getenv("MORVANE_TEST_OWN_B"), "");
  EXPECT_STREQ(std::getenv("MORVANE_TEST_USER_SET"), "user");
  EXPECT_EQ(own_variables(), (std::vector<std::string>{"MORVANE_TEST_OWN_A", "MORVANE_TEST_OWN_B"}));

  // Set once: a second call changes nothing and lists nothing twice.
  set_own_variable("MORVANE_TEST_OWN_A", "2");
  EXPECT_STREQ(std::getenv("MORVANE_TEST_OWN_A"), "1");
  EXPECT_EQ(own_variables().size(), 2u);

  // What a program started anew or for the user gets: everything else.
  const auto environment = environment_without_own_variables();
  auto has = [&](const std::string& entry) {
    return std::find(environment.begin(), environment.end(), entry) != environment.end();
  };
  EXPECT_TRUE(has("MORVANE_TEST_USER_SET=user"));
  for (const auto& entry : environment) EXPECT_FALSE(entry.starts_with("MORVANE_TEST_OWN_")) << entry;
}

}  // namespace
}  // namespace morvane
