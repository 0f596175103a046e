#include "platform/browser_session_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "utils/system_error_text.hpp"

namespace morvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "morvane-browser-";
constexpr std::string_view kLockName = "owner.lock";
// A folder without its lock is one whose program died between making it and
// locking it, or one made before folders had locks; a young one may still be
// about to get its lock.
constexpr auto kUnlockedAge = std::chrono::hours(24);

}  // namespace

std::expected<BrowserSessionFolder, std::string> create_browser_session_folder() {
  std::error_code error;
  const auto temp = fs::temp_directory_path(error);
  if (error) return std::unexpected(error.message());
  std::string pattern = (temp / (std::string(kPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(system_error_text(errno));
  BrowserSessionFolder folder{pattern, -1};
  const fs::path lock = folder.path / kLockName;
  folder.lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (folder.lock_fd < 0 || ::flock(folder.lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int failure = errno;
    remove_browser_session_folder(folder);
    return std::unexpected(system_error_text(failure));
  }
  return folder;
}

void remove_browser_session_folder(BrowserSessionFolder& folder) {
  if (!folder.path.empty()) {
    std::error_code ignored;
    fs::remove_all(folder.path, ignored);
    folder.path.clear();
  }
  if (folder.lock_fd >= 0) ::close(folder.lock_fd);
  folder.lock_fd = -1;
}

int remove_stale_browser_folders() {
  std::error_code error;
  const auto temp = fs::temp_directory_path(error);
  if (error) return 0;
  // The names are compared as the listing gives them: the temporary folder
  // may hold many thousands of entries, and few of them are ours.
  DIR* listing = ::opendir(temp.c_str());
  if (listing == nullptr) return 0;
  int removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (!std::string_view(entry->d_name).starts_with(kPrefix)) continue;
    const fs::path path = temp / entry->d_name;
    struct stat info {};
    // Only this user's real folders; a link or another user's entry is left.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    BrowserSessionFolder folder{path, ::open((path / kLockName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (folder.lock_fd >= 0) {
      // Held by a live browser of this or another program: leave it.
      if (::flock(folder.lock_fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(folder.lock_fd);
        continue;
      }
    } else {
      const auto age = std::chrono::system_clock::now() -
                       std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
      if (age < kUnlockedAge) continue;
    }
    remove_browser_session_folder(folder);
    ++removed;
  }
  ::closedir(listing);
  return removed;
}

}  // namespace morvane::platform
