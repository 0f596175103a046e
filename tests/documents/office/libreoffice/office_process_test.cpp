#include "documents/office/libreoffice/office_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "utils/ids.hpp"

namespace morvane::documents {
namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path = fs::temp_directory_path() / new_prefixed_id("office-process-test");
  Folder() { fs::create_directories(path); }
  ~Folder() { fs::remove_all(path); }
};

fs::path script(const Folder& folder, const std::string& body) {
  const fs::path path = folder.path / "helper.sh";
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Processes whose command line holds the marker.
int running_with(const std::string& marker) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline");
    std::string line;
    std::getline(in, line, '\n');
    if (line.find(marker) != std::string::npos) ++count;
  }
  return count;
}

TEST(OfficeProcess, AnswerComesBackAndAHungGroupIsKilledAtTheDeadline) {
  Folder folder;
  // Answers with what it read, from inside the sandbox without a network.
  const auto echo = script(folder, "read line; printf '%s|' \"$line\"; cat /proc/net/dev | grep -c : ; \n");
  auto answered = run_office_process({.command = {echo.string()}, .writable = {folder.path}, .request = "hello",
                                      .deadline = std::chrono::seconds(20)});
  ASSERT_TRUE(answered.has_value()) << answered.error();
  ASSERT_TRUE(answered->has_value());
  EXPECT_EQ(**answered, "hello|1");  // only the loopback interface

  // Files beside the helper's folder, or anywhere but the system's own
  // programs and libraries, are not there.
  Folder outside;
  std::ofstream(outside.path / "secret.txt") << "secret";
  const auto peek = script(folder, "read line; cat '" + (outside.path / "secret.txt").string() +
                                       "' /etc/hostname 2>/dev/null; ls /home /root 2>/dev/null | wc -l\n");
  auto peeked = run_office_process({.command = {peek.string()}, .writable = {folder.path}, .request = "x",
                                    .deadline = std::chrono::seconds(20)});
  ASSERT_TRUE(peeked.has_value()) << peeked.error();
  ASSERT_TRUE(peeked->has_value());
  EXPECT_EQ(**peeked, "0");

  // Leaves a child behind and never answers. The sleep is marked with this
  // test's process id: another run of the suite may hang its own meanwhile.
  const std::string marker = "600." + std::to_string(getpid());
  const auto hang = script(folder, "sleep " + marker + " &\nwait\n");
  auto hung = run_office_process({.command = {hang.string()}, .writable = {folder.path}, .request = "x",
                                  .deadline = std::chrono::milliseconds(1500)});
  ASSERT_TRUE(hung.has_value()) << hung.error();
  EXPECT_FALSE(hung->has_value());
  EXPECT_EQ(running_with(marker), 0);

  // An end without an answer is no answer, at once.
  const auto quiet = script(folder, "exit 3\n");
  const auto started = std::chrono::steady_clock::now();
  auto ended = run_office_process({.command = {quiet.string()}, .writable = {folder.path}, .request = "x",
                                   .deadline = std::chrono::seconds(60)});
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(ended->has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

  auto missing = run_office_process({.command = {(folder.path / "none").string()}, .writable = {folder.path},
                                     .request = "x", .deadline = std::chrono::seconds(20)});
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

// The real helper runs as /usr/bin/python3, which Debian makes a symlink in
// /usr/bin; a source file inside a system folder is read the same way.
TEST(OfficeProcess, AProgramOrFileInsideTheSystemFoldersRunsAsTheSystemHasIt) {
  if (!fs::is_symlink("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is no symlink here";
  Folder folder;
  const fs::path helper = folder.path / "helper.py";
  std::ofstream(helper) << "import sys\nsys.stdin.readline()\nprint(open('/usr/share/zoneinfo/UTC','rb').read(4))\n";
  auto answered = run_office_process({.command = {"/usr/bin/python3", helper.string()},
                                      .writable = {folder.path}, .readable = {"/usr/share/zoneinfo/UTC"},
                                      .request = "x", .deadline = std::chrono::seconds(20)});
  ASSERT_TRUE(answered.has_value()) << answered.error();
  ASSERT_TRUE(answered->has_value());
  EXPECT_EQ(**answered, "b'TZif'");
}

}  // namespace
}  // namespace morvane::documents
