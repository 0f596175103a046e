// The program with its real window under a private X server: the window
// module loads only here, the data folder is owner-only before the web view
// writes into it, and an end signal closes the window in order.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_test_support.hpp"
#include "child_process.hpp"
#include "support/private_x_server.hpp"

namespace morvane::app {
namespace {

using testing::ChildProcess;
using testing::kProgram;
using testing::TempFolder;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A window start under Xvfb takes longer than a headless one.
constexpr milliseconds kWindowBound{30000};

std::string mapped_files(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str();
}

// The web engine's process the program started, once it runs.
std::optional<pid_t> web_process_of(pid_t parent, milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos || line.find("(WebKitWebProces") == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == parent) return static_cast<pid_t>(std::stoi(name));
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  return std::nullopt;
}

bool wait_until_exists(const fs::path& path, milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

TEST(WindowProcessTest, DataFolderIsOwnerOnlyAndAnEndSignalClosesTheWindowInOrder) {
  if (!morvane::testing::find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed; the window test needs it";
  const std::string& display = morvane::testing::private_display();
  ASSERT_FALSE(display.empty()) << "Xvfb did not report a display";

  for (int signal : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(signal == SIGHUP ? "SIGHUP" : "SIGTERM");
    TempFolder home;
    auto env = morvane::testing::window_environment(display);
    env.emplace_back("XDG_DATA_HOME", home.path().string());
    env.emplace_back("MORVANE_TEST_CREDENTIAL_STORE", "memory");
    ChildProcess child(kProgram, {}, env);
    ASSERT_TRUE(child.started());

    const fs::path data = home.path() / "com.morvane.desktop";
    ASSERT_TRUE(wait_until_exists(data / "morvane-v05.sqlite", kWindowBound)) << child.stderr_text();
    const std::string maps = mapped_files(child.pid());
    EXPECT_NE(maps.find("libmorvane_window.so"), std::string::npos) << "no window opened";
    EXPECT_NE(maps.find("libwebkit2gtk"), std::string::npos) << "no window opened";

    // The window's process never draws with GL, so no GL driver (with
    // software GL, its code generator) is loaded into it, before or after
    // the web process starts.
    ASSERT_TRUE(web_process_of(child.pid(), kWindowBound).has_value()) << child.stderr_text();
    for (int look = 0; look < 10; ++look) {
      const std::string now = mapped_files(child.pid());
      for (const char* driver : {"_dri.so", "libLLVM"}) EXPECT_EQ(now.find(driver), std::string::npos) << driver;
      std::this_thread::sleep_for(milliseconds(100));
    }

    // No folder the program or the web view makes in the data folder is
    // open to anyone but its owner (what the web view makes deeper down is
    // behind these).
    std::vector<std::string> wider;
    for (const auto& entry : fs::directory_iterator(data)) {
      struct stat info {};
      if (::lstat(entry.path().c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & 0077) != 0) {
        wider.push_back(entry.path().string());
      }
    }
    struct stat info {};
    ASSERT_EQ(::stat(data.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((data / "webview").c_str(), &info), 0) << "the web view keeps its storage in the data folder";
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(wider.empty()) << wider.front();

    ASSERT_TRUE(child.signal(signal));
    EXPECT_EQ(child.wait_exit(kWindowBound), 0) << child.stderr_text();
    EXPECT_NE(child.stderr_text().find("[storage] phase=kernel_shutdown "), std::string::npos) << child.stderr_text();
  }
}

}  // namespace
}  // namespace morvane::app
