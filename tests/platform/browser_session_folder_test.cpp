#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/browser_session_folder.hpp"

namespace {

namespace fs = std::filesystem;
using morvane::platform::create_browser_session_folder;
using morvane::platform::remove_stale_browser_folders;

// A temporary folder of the test's own, named by TMPDIR while it lives.
class PrivateTemp {
 public:
  PrivateTemp() {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    std::string pattern = (fs::temp_directory_path() / "morvane-sweep-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    ::setenv("TMPDIR", path_.c_str(), 1);
  }
  ~PrivateTemp() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  std::optional<std::string> saved_;
};

void make_folder(const fs::path& path, bool with_lock, bool old) {
  fs::create_directory(path);
  if (with_lock) std::ofstream(path / "owner.lock").put('\n');
  if (old) {
    const timespec two_days_ago[2] = {{::time(nullptr) - 2 * 24 * 3600, 0}, {::time(nullptr) - 2 * 24 * 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), two_days_ago, 0), 0);
  }
}

// Among many other entries, only this user's browser folders whose program
// is gone go: a free lock, or no lock and older than a day. A held lock, a
// young folder without one, a link, a file and other names stay.
TEST(BrowserSessionFolderTest, TheSweepRemovesOnlyFoldersWhoseProgramIsGone) {
  PrivateTemp temp;
  for (int i = 0; i < 300; ++i) fs::create_directory(temp.path() / ("other-" + std::to_string(i)));
  auto live = create_browser_session_folder();
  ASSERT_TRUE(live.has_value()) << live.error();
  ASSERT_EQ(live->path.parent_path(), temp.path());

  const fs::path free_lock = temp.path() / "morvane-browser-freelock";
  const fs::path old_unlocked = temp.path() / "morvane-browser-old";
  const fs::path young_unlocked = temp.path() / "morvane-browser-young";
  const fs::path old_elsewhere = temp.path() / "other-browser-old";
  make_folder(free_lock, true, false);
  make_folder(old_unlocked, false, true);
  make_folder(young_unlocked, false, false);
  make_folder(old_elsewhere, false, true);
  const fs::path target = temp.path() / "link-target";
  make_folder(target, false, true);
  fs::create_directory_symlink(target, temp.path() / "morvane-browser-link");
  std::ofstream(temp.path() / "morvane-browser-file").put('\n');

  EXPECT_EQ(remove_stale_browser_folders(), 2);

  EXPECT_FALSE(fs::exists(free_lock));
  EXPECT_FALSE(fs::exists(old_unlocked));
  EXPECT_TRUE(fs::exists(live->path / "owner.lock"));
  EXPECT_TRUE(fs::exists(young_unlocked));
  EXPECT_TRUE(fs::exists(old_elsewhere));
  EXPECT_TRUE(fs::is_symlink(temp.path() / "morvane-browser-link"));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::is_regular_file(temp.path() / "morvane-browser-file"));
  EXPECT_TRUE(fs::exists(temp.path() / "other-299"));

  // The live folder goes once its browser let go of it.
  const fs::path live_path = live->path;
  ::close(live->lock_fd);
  live->lock_fd = -1;
  EXPECT_EQ(remove_stale_browser_folders(), 1);
  EXPECT_FALSE(fs::exists(live_path));
  EXPECT_EQ(remove_stale_browser_folders(), 0);
}

}  // namespace
