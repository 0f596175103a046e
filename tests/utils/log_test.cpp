/*
 * Checks the form of a log line, that lines written by several threads stay whole, and that a
 * blocking call made inside an IoThreadScope ends the process with a message naming the call.
 */
#include "utils/log.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "utils/async/io_thread.hpp"

namespace morvane {
namespace {

TEST(LogLine, WritesTargetInBracketsThenMessage) {
  ::testing::internal::CaptureStderr();
  log_line("storage", "phase=x a=1");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[storage] phase=x a=1\n");
}

TEST(LogLine, LinesFromThreadsNeverInterleave) {
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log_line("t", std::string(50, static_cast<char>('a' + t)));
    });
  for (auto& th : threads) th.join();
  std::string out = ::testing::internal::GetCapturedStderr();
  size_t pos = 0, lines = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = out.substr(pos, end - pos);
    // Four characters of "[t] " and 50 letters make 54; a torn or merged line would differ in
    // length or mix letters.
    ASSERT_EQ(line.size(), 54u);
    EXPECT_EQ(line.substr(4), std::string(50, line[4]));
    pos = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 800u);
}

TEST(IoThreadGuard, BlockingCallOnIoThreadAbortsLoudly) {
  EXPECT_FALSE(async::on_io_thread());
  async::assert_not_io_thread("fine");  // plain thread: passes
  // The death test's statement runs in a child process, so neither the abort nor its scope reaches
  // this one.
  EXPECT_DEATH(
      {
        async::IoThreadScope scope;
        async::assert_not_io_thread("db_read");
      },
      "phase=blocking_on_io_thread call=db_read");
  {
    async::IoThreadScope scope;
    EXPECT_TRUE(async::on_io_thread());
  }
  EXPECT_FALSE(async::on_io_thread());
}

}  // namespace
}  // namespace morvane
