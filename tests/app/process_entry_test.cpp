/*
 * Checks how the process starts and how it ends: its configuration is produced on a separate
 * thread with a large stack, and its window loop ends in a restart or in an exit with a chosen
 * code. Small window classes take the place of the real shell and decide what the loop returns.
 * The restart and exit tests call run() in a child process, since it ends the process, and judge
 * it by its exit code and by the order of lines in its error output. Environment variables carry
 * the test setup into that child and on into the program it restarts.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/command_builders.hpp"
#include "app/configuration_thread.hpp"
#include "app/dispatcher.hpp"
#include "app/process_entry.hpp"
#include "app_test_support.hpp"
#include "utils/own_environment.hpp"

namespace morvane::app {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Asks the running thread for its real attributes, not for the defaults. A failure gives 0, which
// makes the caller's minimum check fail. The attributes are destroyed only if they were filled in.
std::size_t own_stack_size() {
  pthread_attr_t attributes;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
  }
  return size;
}

TEST(ConfigurationThreadTest, ProducesTheConfigurationOnAThreadWithAnEightMebibyteStack) {
  const pthread_t caller = pthread_self();
  bool other_thread = false;
  std::size_t stack = 0;
  // The callback writes to locals of this test from the other thread, so its work has to be
  // finished when the call returns.
  auto config = produce_configuration([&] {
    other_thread = !pthread_equal(caller, pthread_self());
    stack = own_stack_size();
    return ProcessConfig{"com.morvane.desktop", "0.1.9"};
  });
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->version, "0.1.9");
  EXPECT_TRUE(other_thread);
  // The system may give a thread more than was asked for, so only the minimum is checked. 0x800000
  // is 8 * 1024 * 1024 bytes.
  EXPECT_GE(stack, kConfigurationStackBytes);
  EXPECT_EQ(kConfigurationStackBytes, 0x800000u);
}

TEST(ConfigurationThreadTest, APanicOrAThreadThatCannotStartEndsWithStatus101) {
  struct Case {
    const char* name;
    std::function<ProcessConfig()> produce;
    std::size_t stack;
    // Fragments that must each occur somewhere in the error output; their order is not checked.
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"panic",
       [] () -> ProcessConfig { throw std::runtime_error("bad window table"); },
       kConfigurationStackBytes,
       {"[quality] phase=panic thread_id=", "message=bad window table\n", std::string(kConfigurationPanicked) + "\n"}},
      // No system gives a thread a stack of half the address space.
      {"no thread",
       [] { return ProcessConfig{}; },
       std::size_t{1} << 62,
       {"[quality] phase=panic thread_id=", "message=unable to create thread with 8MiB stack\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStderr();
    // The failure comes back as a value, 101, so the caller and not this function ends the
    // process.
    auto config = produce_configuration(c.produce, c.stack);
    const std::string err = GetCapturedStderr();
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), 101);
    for (const auto& line : c.lines) EXPECT_NE(err.find(line), std::string::npos) << err;
  }
}

// A window that closes at once, asking for a restart.
class RestartingWindow : public WindowShell {
 public:
  bool open_display() override { return true; }
  std::shared_ptr<EventEmitter> emitter() override { return nullptr; }
  void create_window(Dispatcher&, std::optional<std::filesystem::path>) override {}
  LoopEnd run_loop(int) override { return LoopEnd::restart; }
};

constexpr const char* kRestartMarker = "MORVANE_TEST_RESTARTED";
constexpr const char* kOwnVariable = "MORVANE_TEST_OWN_AT_RESTART";

// Runs only as the program a restart started (see below).
TEST(ProcessRestartTest, RestartedProgram) {
  // In an ordinary test run the marker is not set and the test skips itself.
  if (std::getenv(kRestartMarker) == nullptr) GTEST_SKIP() << "only run as the restarted program";
  // What the old program set for itself is not handed on.
  std::fprintf(stderr, "restarted program ran %s its own variables\n",
               std::getenv(kOwnVariable) == nullptr ? "without" : "with");
}

TEST(ProcessRestartTest, ARestartStartsTheProgramAgainAfterTheOrderlyShutdown) {
  // This style runs the test binary anew for the child instead of only forking it, which matters
  // once threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempFolder home;
  const auto restart_once = [&home] {
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    ::setenv("DISPLAY", ":99", 1);
    ::setenv("MORVANE_TEST_CREDENTIAL_STORE", "memory", 1);
    // The test program is what /proc/self/exe starts again: it then runs
    // the one test above, which says so.
    ::setenv(kRestartMarker, "1", 1);
    ::setenv("GTEST_FILTER", "ProcessRestartTest.RestartedProgram", 1);
    ::unsetenv(kOwnVariable);
    // Set through the program's own helper and not by setenv, unlike the variables above, so the
    // restart knows to leave it out.
    set_own_variable(kOwnVariable, "1");
    char name[] = "morvane";
    char* argv[] = {name, nullptr};
    const auto configuration = [] { return ProcessConfig{"com.morvane.desktop", "0.1.9"}; };
    const auto window = [] { return std::make_unique<RestartingWindow>(); };
    std::exit(run(1, argv, CommandTable{}, configuration, window));
  };
  // Code 0 comes from the restarted test program. The pattern also fixes the order: the shutdown
  // line must come before that program's output.
  EXPECT_EXIT(restart_once(), ::testing::ExitedWithCode(0), "phase=kernel_shutdown .*restarted program ran without its own variables");
}

// A window whose page calls a command that asks for the exit; its loop runs
// until the shell is told to end, and would then ask for a restart.
class ExitingWindow : public WindowShell {
 public:
  bool open_display() override { return true; }
  std::shared_ptr<EventEmitter> emitter() override { return nullptr; }
  void create_window(Dispatcher& dispatcher, std::optional<std::filesystem::path>) override {
    // Only the address is kept, so the dispatcher has to live until run_loop has used it.
    dispatcher_ = &dispatcher;
  }
  LoopEnd run_loop(int stop_fd) override {
    testing::PendingCall call;
    dispatcher_->dispatch(call.invocation("install_now"));
    // The command only asks for the exit, and the request arrives as a readable stop_fd. A result
    // of 1 means that it came; 0 after 10 seconds, or an error, is reported as the time limit.
    pollfd stop{stop_fd, POLLIN, 0};
    const bool ended = ::poll(&stop, 1, 10000) == 1;
    std::fprintf(stderr, "loop ended by %s\n", ended ? "the exit request" : "its time limit");
    // Asking for a restart here is deliberate: the exit code requested by the command has to take
    // precedence.
    return LoopEnd::restart;
  }

 private:
  Dispatcher* dispatcher_ = nullptr;
};

TEST(ProcessExitTest, ACommandEndsTheLoopAndTheProcessExitsWithItsCodeAfterTheOrderlyShutdown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempFolder home;
  const auto exit_once = [&home] {
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    ::setenv("DISPLAY", ":99", 1);
    ::setenv("MORVANE_TEST_CREDENTIAL_STORE", "memory", 1);
    CommandTable table;
    // The handler returns normally after app.exit(7), so the exit is a request that the loop still
    // has to see.
    table.add(sync_command("install_now", [](AppHandle app) -> std::expected<void, std::string> {
      app.exit(7);
      return {};
    }, app_arg()));
    char name[] = "morvane";
    char* argv[] = {name, nullptr};
    const auto configuration = [] { return ProcessConfig{"com.morvane.desktop", "0.1.9"}; };
    const auto window = [] { return std::make_unique<ExitingWindow>(); };
    std::exit(run(1, argv, std::move(table), configuration, window));
  };
  // The exit asked for wins over the restart the window asked for.
  EXPECT_EXIT(exit_once(), ::testing::ExitedWithCode(7), "loop ended by the exit request.*phase=kernel_shutdown");
}

}  // namespace
}  // namespace morvane::app
