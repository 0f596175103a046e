/*
 * Proves with a real process death that a tool call whose start was committed, but whose result
 * was not, does not run a second time. The parent test starts the test binary again with a filter
 * and an environment variable naming a shared folder. The child opens a database there, records a
 * turn, runs the tool and kills itself. The parent then opens the same file and checks that the
 * conversation is blocked and the counter still reads 1. The variable decides which of the two
 * tests skips, so a plain run cannot kill itself.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "db/db_facade.hpp"
#include "db/kernel_shutdown.hpp"
#include "db/open_database.hpp"
#include "turn_support.hpp"

namespace morvane::journal {
namespace {

namespace fs = std::filesystem;
using testing::chat_run;
using testing::error_of;
using testing::run_chat_turn;
using testing::tool_call;

constexpr const char* kChildFolder = "MORVANE_JOURNAL_KILL_FOLDER";

// The tool under test: counts its runs in a file beside the database.
void counting_tool(const fs::path& folder) {
  std::ifstream in(folder / "runs");
  // The first run finds no file, the read fails and runs stays 0, so 1 is written.
  int runs = 0;
  in >> runs;
  // The temporary stream closes at the end of this statement, so the count has left the process
  // before SIGKILL can discard its buffers.
  std::ofstream(folder / "runs", std::ios::trunc) << runs + 1;
}

// Guarded like the executor guards a call: the tool runs only after its start mark committed.
std::expected<void, std::string> run_guarded(const JournalRun& run, const fs::path& folder) {
  // A refusal returns before the counter is touched.
  if (auto started = journal_tool_start(run, "call-1", "counting_tool", std::nullopt); !started) return started;
  counting_tool(folder);
  return {};
}

// Runs in a child process: a turn asks for the tool, the tool runs, and the
// process dies before the result is stored.
TEST(JournalInterruptedCall, ChildRunsTheToolAndIsKilled) {
  const char* folder = std::getenv(kChildFolder);
  if (folder == nullptr) GTEST_SKIP() << "runs only as the child of the interruption test";
  auto handle = db::open_database(fs::path(folder) / "app.sqlite");
  ASSERT_TRUE(handle.has_value()) << handle.error();
  const JournalRun run = chat_run(*handle, "run-1", "conv-1");
  ASSERT_TRUE(db::db_write(*handle, "test.setup", "test", [](db::Transaction& tx) {
    return tx.run("INSERT INTO conversations(id,title,created_at,updated_at) VALUES('conv-1','t','x','x')");
  }));
  auto turn = run_chat_turn(run, "msg-1", {tool_call("call-1", "counting_tool")});
  ASSERT_TRUE(turn.has_value()) << turn.error();
  auto ran = run_guarded(run, folder);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  ::kill(::getpid(), SIGKILL);
}

TEST(JournalInterruptedCall, StartedCallWithoutResultBlocksTheSessionAndNeverRunsAgain) {
  if (std::getenv(kChildFolder) != nullptr) GTEST_SKIP();
  const fs::path folder = fs::temp_directory_path() / ("morvane-journal-kill-" + std::to_string(::getpid()));
  fs::create_directories(folder);

  // Everything the child needs is made before the fork: it only execs.
  std::string variable = std::string(kChildFolder) + "=" + folder.string();
  char* environment[] = {variable.data(), nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execle("/proc/self/exe", "test_journal", "--gtest_filter=JournalInterruptedCall.ChildRunsTheToolAndIsKilled",
             static_cast<char*>(nullptr), environment);
    ::_exit(127);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // With WNOHANG, 0 means the child is still running. An error of -1 also ends the loop, but
  // leaves status at 0, which the signal check below rejects.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "child did not finish";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child that skipped, failed an assertion or could not exec exits normally and fails here;
  // only death by SIGKILL proves the interruption happened.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

  auto handle = db::open_database(folder / "app.sqlite");
  ASSERT_TRUE(handle.has_value()) << handle.error();
  const JournalRun run = chat_run(*handle, "run-2", "conv-1");
  EXPECT_EQ(error_of(journal_before_admission(*handle, "conv-1")), unresolved_tool_execution_error);
  EXPECT_EQ(error_of(run_chat_turn(run, "msg-2")), unresolved_tool_execution_error);
  ProviderDispatch dispatch;
  dispatch.session_key = "conv-1";
  dispatch.run_id = "run-2";
  // 100 is not the last sequence number, so the dispatch is refused as stale history before the
  // open call is reported. With the true last number, the open call is the error.
  dispatch.through_seq = 100;
  EXPECT_EQ(error_of(journal_dispatch(*handle, dispatch)), history_changed_error);
  auto last = db::db_read(*handle, "test.read", "test", [](db::Transaction& tx) { return journal_last_seq(tx, "conv-1"); });
  ASSERT_TRUE(last.has_value());
  dispatch.through_seq = *last;
  EXPECT_EQ(error_of(journal_dispatch(*handle, dispatch)), unresolved_tool_execution_error);
  // Another run id does not help: the start mark for call-1 still refuses the call.
  EXPECT_EQ(error_of(run_guarded(run, folder)), tool_already_started_error);

  std::ifstream runs(folder / "runs");
  int count = 0;
  runs >> count;
  EXPECT_EQ(count, 1);
  (void)db::shutdown_storage(*handle);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace morvane::journal
