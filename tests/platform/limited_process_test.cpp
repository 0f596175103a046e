/*
 * Runs real commands and lambdas in limited child processes and checks both outcomes: a child that
 * goes over a limit comes back as an error with crashed set, and one that stays inside returns its
 * output. The second test lets the started program report its own limits and signal mask.
 */
#include <gtest/gtest.h>

#include <signal.h>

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
        // 512 MiB against the 64 MiB limit, so the allocation fails before anything is returned.
        std::string big(512ull << 20, 'x');
        return big.substr(0, 1);
      },
      limits);
  ASSERT_FALSE(hungry);
  EXPECT_TRUE(hungry.error().crashed);
  EXPECT_EQ(run_limited_child([] { return std::string("answer"); }, limits).value(), "answer");
  // A program that cannot be found is an error as well, but not a crash.
  EXPECT_FALSE(run_limited_program({"no-such-program-here"}, limits).error().crashed);
}

// The program starts under the limits and with the caller's signal mask,
// also while the caller has a handler of its own.
TEST(LimitedProcess, ProgramStartsUnderTheLimits) {
  ProcessLimits limits;
  limits.cpu_seconds = 7;
  limits.memory_bytes = 96ull << 20;
  struct sigaction handler {};
  handler.sa_handler = [](int) {};
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous), 0);
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  sigset_t mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &mask), 0);
  // Both runs finish before the mask and handler are put back, and the checks on them come after
  // that, so a failed check cannot leave SIGUSR2 blocked for later tests.
  auto limited = run_limited_program({"sh", "-c", "ulimit -t; ulimit -d; ulimit -f; ulimit -c"}, limits);
  auto status = run_limited_program({"grep", "^SigBlk", "/proc/self/status"}, limits);
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(limited);
  // The shell prints the data limit in KiB: 96 * 1024 = 98304. File size and core size are 0
  // although the test sets neither.
  EXPECT_EQ(limited->standard_output, "7\n98304\n0\n0\n");
  ASSERT_TRUE(status);
  // SIGUSR2 is bit 12 of the blocked set.
  EXPECT_EQ(status->standard_output, "SigBlk:\t0000000000000800\n");
}

}  // namespace
}  // namespace morvane::platform
