/*
 * Checks the sandbox at two levels. The first test looks only at the argument list that
 * sandbox_options builds, where order matters. The others start real programs through
 * launch_sandbox and observe them from inside, by a shell script's output, and from outside,
 * through the file system and /proc. A launched child hands its caller a pid to reap and three
 * descriptors to close.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/sandbox_launch.hpp"
#include "support/proc_files.hpp"

namespace morvane::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Owns a fresh temporary directory and deletes it with its contents when the test leaves its
// scope, also after a failed assertion.
struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "sandbox-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() { fs::remove_all(path); }
};

// Reads until end of file, which comes only once every writer has closed its end. A read error
// ends the loop too and gives what was read so far.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// Runs `script` with /bin/sh inside a sandbox over `spec`; its output and exit status.
std::pair<std::string, int> run_shell(SandboxSpec spec, const std::string& script) {
  // O_PATH gives a handle that names the file without opening it for reading. The caller's copy is
  // closed right after the launch.
  const int shell = ::open("/usr/bin/dash", O_PATH | O_CLOEXEC);
  spec.executable_fd = shell;
  spec.executable_target = "/sandbox/bin/sh";
  spec.args = {"-c", script};
  if (spec.working_dir.empty()) spec.working_dir = "/";
  // Fills in a data limit of 512 MiB, as with the working directory above, only where the test did
  // not set one.
  if (spec.data_limit_bytes == 0) spec.data_limit_bytes = 512ull << 20;
  auto child = launch_sandbox(spec);
  ::close(shell);
  // A failed launch returns the error text with status -1. A child that did not exit by itself,
  // for example one ended by a signal, also gives -1, but with its output.
  if (!child) return {child.error(), -1};
  ::close(child->in);
  // The error output is appended after all of the standard output, whatever order the script wrote
  // them in, so tests search for pieces and do not compare the whole text.
  std::string out = read_all(child->out);
  out += read_all(child->err);
  ::close(child->out);
  ::close(child->err);
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(SandboxOptions, NamespacesEnvironmentBindsAndFilterInOrder) {
  SandboxSpec spec;
  spec.executable_target = "/r/bin/node";
  spec.environment = {{"PATH", "/usr/bin"}, {"API_TOKEN", "s3cret"}};
  spec.binds = {{"/r/tmp", true}, {"/data/d", false}};
  spec.working_dir = "/r";
  // 7 is the descriptor of the executable and 9 that of the filter; both show up as numbers in the
  // options checked below.
  const auto options = sandbox_options(spec, 7, 9);
  ASSERT_GE(options.size(), 6u);
  // Three flags and two --setenv triples make nine entries. --clearenv has to come before the
  // --setenv entries, or it would wipe them.
  EXPECT_THAT(std::vector(options.begin(), options.begin() + 9),
              ElementsAre("--unshare-all", "--die-with-parent", "--clearenv", "--setenv", "PATH", "/usr/bin",
                          "--setenv", "API_TOKEN", "s3cret"));
  // The root is made read-only near the end, after the mounts that still have to create their
  // targets in it.
  EXPECT_THAT(std::vector(options.end() - 8, options.end()),
              ElementsAre("--remount-ro", "/dev", "--remount-ro", "/", "--chdir", "/r", "--seccomp", "9"));
  // Each option gets a space behind it, so a searched piece that ends in a space matches whole
  // options and not the start of a longer one.
  const std::string joined = [&] {
    std::string all;
    for (const auto& o : options) all += o + " ";
    return all;
  }();
  EXPECT_THAT(joined, HasSubstr("--ro-bind /usr /usr "));
  // A bind marked true becomes --bind, and one marked false becomes --ro-bind. Each --size applies
  // to the --tmpfs right after it.
  EXPECT_THAT(joined, HasSubstr("--size 4096 --tmpfs /tmp --ro-bind-fd 7 /r/bin/node --bind /r/tmp /r/tmp --ro-bind /data/d /data/d "));
  EXPECT_THAT(joined, ::testing::Not(HasSubstr("--share-net")));
  EXPECT_THAT(joined, ::testing::Not(HasSubstr("resolv.conf")));

  // A network of its own never shares the host's; names resolve through
  // the helper's resolver.
  spec.outbound_network = true;
  spec.executable_is_data = true;
  spec.temp_limit_bytes = 1 << 20;
  spec.private_temp = "/r/tmp";
  // 11 is the descriptor that holds the contents for resolv.conf. The temp limit of 1 << 20
  // appears as 1048576, and private_temp becomes a link to the limited /tmp.
  const auto networked = sandbox_options(spec, 7, 9, 11);
  std::string all;
  for (const auto& o : networked) all += o + " ";
  EXPECT_THAT(all, ::testing::Not(HasSubstr("--share-net")));
  EXPECT_THAT(all, HasSubstr("--ro-bind-try /etc/hosts /etc/hosts "));
  EXPECT_THAT(all, HasSubstr("--ro-bind-data 11 /etc/resolv.conf "));
  EXPECT_THAT(all, HasSubstr("--size 1048576 --tmpfs /tmp --symlink /tmp /r/tmp "));
  // --perms affects only the operation that follows it, so it must stand directly before the bind
  // of the executable.
  EXPECT_THAT(all, HasSubstr("--perms 0555 --ro-bind-data 7 /r/bin/node "));
}

TEST(SandboxLaunch, SeesOnlyItsEnvironmentAndBindsAndCannotFork) {
  Folder folder;
  const fs::path readable = folder.path / "readable";
  const fs::path writable = folder.path / "writable";
  const fs::path hidden = folder.path / "hidden";
  for (const auto& dir : {readable, writable, hidden}) fs::create_directories(dir);
  std::ofstream(readable / "a.txt") << "hello\n";
  std::ofstream(hidden / "b.txt") << "secret\n";
  ::setenv("SANDBOX_TEST_OUTSIDE", "leak", 1);

  SandboxSpec spec;
  spec.environment = {{"PATH", "/usr/bin:/bin"}, {"INSIDE", "yes"}};
  spec.binds = {{readable.string(), false}, {writable.string(), true}};
  // The script uses nothing but shell builtins, since an external command would need a new
  // process. The variable set outside prints as none unless it leaks in.
  const std::string script = "echo env=$INSIDE,${SANDBOX_TEST_OUTSIDE:-none};"
                             "read line < " + (readable / "a.txt").string() + " && echo read=$line;"
                             "echo x 2>/dev/null > " + (readable / "n.txt").string() + " || echo refused;"
                             "echo w > " + (writable / "w.txt").string() + " && echo wrote;"
                             "read other < " + (hidden / "b.txt").string() + " || echo hidden;"
                             "echo self=$$";
  auto [out, status] = run_shell(spec, script);
  ::unsetenv("SANDBOX_TEST_OUTSIDE");
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("env=yes,none\n"));
  EXPECT_THAT(out, HasSubstr("read=hello\n"));
  EXPECT_THAT(out, HasSubstr("refused\n"));
  EXPECT_THAT(out, HasSubstr("wrote\n"));
  // The line end matters: the shell's own error message may contain the path with hidden in it,
  // but only the echo prints the word at the end of a line.
  EXPECT_THAT(out, HasSubstr("hidden\n"));
  // Looks from outside too, so the result does not rest on the script's word alone.
  EXPECT_FALSE(fs::exists(readable / "n.txt"));
  EXPECT_TRUE(fs::exists(writable / "w.txt"));

  // A subshell needs a new process: the filter refuses it.
  auto [forked, fork_status] = run_shell(spec, "(echo child); echo after=$?");
  EXPECT_THAT(forked, HasSubstr("Cannot fork"));
  EXPECT_THAT(forked, ::testing::Not(HasSubstr("child\n")));
}

TEST(SandboxLaunch, KillingTheGroupEndsTheWholeSandbox) {
  SandboxSpec spec;
  spec.environment = {{"SANDBOX_KILL_MARK", "k1"}};
  const int shell = ::open("/usr/bin/sleep", O_PATH | O_CLOEXEC);
  spec.executable_fd = shell;
  spec.executable_target = "/sandbox/bin/sleep";
  // 100 seconds is far longer than the two waits below, at most about 2 seconds of sleeping each,
  // so the program cannot have ended by itself.
  spec.args = {"100"};
  spec.working_dir = "/";
  spec.data_limit_bytes = 256ull << 20;
  auto child = launch_sandbox(spec);
  ::close(shell);
  ASSERT_TRUE(child) << child.error();
  // The program inside shows up with the mark in its environment.
  auto marked = [] {
    // Counts processes by environment because the pid seen out here is the launcher's and not that
    // of the program inside.
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string text = morvane::testing::read_proc_file(entry.path() / "environ");
      if (text.find("SANDBOX_KILL_MARK=k1") != std::string::npos) ++count;
    }
    return count;
  };
  for (int i = 0; i < 100 && marked() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(marked(), 1);
  ::kill(-child->pid, SIGKILL);
  ::waitpid(child->pid, nullptr, 0);
  // The signal went to the negative pid, that is to the whole process group. waitpid reaps only
  // the direct child, so the program inside may take a moment longer to leave /proc.
  for (int i = 0; i < 100 && marked() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(marked(), 0);
  for (int fd : {child->in, child->out, child->err}) ::close(fd);
}

}  // namespace
}  // namespace morvane::platform
