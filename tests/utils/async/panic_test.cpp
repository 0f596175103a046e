/*
 * Checks how failures become text: a one-line report on stderr when an exception escapes a guarded
 * entry or the process terminates, and a JoinError message for whoever joins the task. Most tests
 * run an action through captured() and match the resulting line. The location field is compared
 * with this file's own name and line, so the layout of some statements matters.
 */
#include "utils/async/panic.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "utils/async/join_error.hpp"
#include "text_patterns/text_patterns.hpp"

namespace morvane::async {
namespace {

// Google Test allows one stderr capture at a time, so the action must not start its own, and it
// must not throw, or the capture would stay open.
std::string captured(auto&& action) {
  ::testing::internal::CaptureStderr();
  action();
  return ::testing::internal::GetCapturedStderr();
}

TEST(Panic, ReportIsOneQualityLineWithThreadLocationAndMessage) {
  const auto line = captured([] { report_panic("src/x.cpp:3:7", "boom"); });
  EXPECT_TRUE(morvane::testing::whole_match(
      line, R"(\[quality\] phase=panic thread_id=ThreadId\(\d+\) location=src/x\.cpp:3:7 message=boom\n)"))
      << line;
}

TEST(Panic, ThreadsGetDistinctStableLabels) {
  const auto here = current_thread_label();
  EXPECT_EQ(current_thread_label(), here);
  std::string there;
  std::thread([&] { there = current_thread_label(); }).join();
  EXPECT_NE(there, here);
}

TEST(Panic, GuardedEntriesReportWhatEscapesThem) {
  struct Case {
    const char* label;
    std::function<void()> entry;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"std::exception", [] { throw std::runtime_error("disk on fire"); }, "message=disk on fire\n"},
      {"std::string", [] { throw std::string("owned text"); }, "message=owned text\n"},
      {"C string", [] { throw "borrowed text"; }, "message=borrowed text\n"},
      {"other payload", [] { throw 42; }, "message=non-string panic payload\n"},
  };
  for (const auto& c : cases) {
    // Starts as true so that the false seen below can come only from run_guarded.
    bool ok = true;
    const auto line = captured([&] { ok = run_guarded(c.entry); });
    EXPECT_FALSE(ok) << c.label;
    EXPECT_TRUE(line.ends_with(c.message)) << c.label << ": " << line;
    EXPECT_NE(line.find("location=" __FILE__ ":"), std::string::npos) << c.label << ": " << line;
  }
  EXPECT_TRUE(run_guarded([] {}));
}

TEST(Panic, APanicNamesThePlaceItWasRaised) {
  // The panic call must stay on the line right after this one, because line_no is computed as this
  // line plus 1.
  const int line_no = __LINE__ + 1;
  const auto line = captured([] { run_guarded([] { panic("bad state"); }); });
  EXPECT_NE(line.find(std::string("location=") + __FILE__ + ":" + std::to_string(line_no) + ":"), std::string::npos)
      << line;
  EXPECT_TRUE(line.ends_with("message=bad state\n")) << line;
}

TEST(Panic, JoinErrorTexts) {
  // The message is quoted, with its quotes, backslashes and control characters escaped.
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"boom", R"(task 7 panicked with message "boom")"},
      {"say \"hi\"\\now\nnext\x1b", R"(task 7 panicked with message "say \"hi\"\\now\nnext\u001b")"},
      {"", R"(task 7 panicked with message "")"},
  };
  for (const auto& [message, text] : messages) {
    // The extra parentheses keep the commas inside the braces from splitting the macro arguments.
    EXPECT_EQ((JoinError{JoinError::Kind::panicked, 7, message}).text(), text);
  }
  // No message drops the whole "with message" clause, whereas the empty message above still prints
  // a pair of quotes.
  EXPECT_EQ((JoinError{JoinError::Kind::panicked, 8, std::nullopt}).text(), "task 8 panicked");
  EXPECT_EQ((JoinError{JoinError::Kind::cancelled, 9, std::nullopt}).text(), "task 9 was cancelled");
  const auto first = next_task_id();
  const auto second = next_task_id();
  EXPECT_LT(first, second);
}

TEST(PanicDeathTest, TerminateHookReportsTheActiveException) {
  // The statement runs in a child process, so neither the installed hook nor the termination
  // touches the other tests. Terminating inside the catch block keeps the exception active, which
  // lets the hook read its text.
  EXPECT_DEATH(
      {
        install_panic_hook();
        try {
          throw std::logic_error("fatal setup");
        } catch (...) {
          std::terminate();
        }
      },
      R"(\[quality\] phase=panic thread_id=ThreadId\([0-9]+\) location=[^ ]+ message=fatal setup)");
}

}  // namespace
}  // namespace morvane::async
