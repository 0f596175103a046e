#include <gtest/gtest.h>

#include <string>

#include "platform/limited_process.hpp"

namespace morvane::platform {
namespace {

TEST(LimitedProcess, LimitsEndTheChild) {
  ProcessLimits limits;
  limits.output_bytes = 1000;
  auto flood = run_limited_program({"yes"}, limits);
  ASSERT_FALSE(flood);
  EXPECT_TRUE(flood.error().crashed);
  auto ok = run_limited_program({"printf", "%s", "done"}, limits);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->standard_output, "done");
  limits.memory_bytes = 64ull << 20;
  auto hungry = run_limited_child(
      [] {
        std::string big(512ull << 20, 'x');
        return big.substr(0, 1);
      },
      limits);
  ASSERT_FALSE(hungry);
  EXPECT_TRUE(hungry.error().crashed);
  EXPECT_EQ(run_limited_child([] { return std::string("answer"); }, limits).value(), "answer");
  EXPECT_FALSE(run_limited_program({"no-such-program-here"}, limits).error().crashed);
}

}  // namespace
}  // namespace morvane::platform
