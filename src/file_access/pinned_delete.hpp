#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace morvane::file_access {

// What the walk to an entry found.
enum class BeneathEntry { missing, file, folder, link };

// An open folder descriptor that closes itself.
class FolderFd {
 public:
  FolderFd() = default;
  explicit FolderFd(int fd) noexcept : fd_(fd) {}
  FolderFd(FolderFd&& other) noexcept;
  FolderFd& operator=(FolderFd&& other) noexcept;
  FolderFd(const FolderFd&) = delete;
  FolderFd& operator=(const FolderFd&) = delete;
  ~FolderFd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens a folder without following a link in its last component.
std::expected<FolderFd, int> open_folder_no_follow(int parent_fd, const char* name);

// What `name` in the folder `parent_fd` is, without following it.
std::expected<BeneathEntry, std::string> entry_kind_at(int parent_fd, const std::string& name);

// Removes `name` inside `parent_fd` and, when it is a folder, all it holds,
// by descriptor with an explicit stack: a link at any depth is removed
// itself and never entered, so nothing outside the folder can be reached.
// Each folder's identity is checked again before it is removed. A missing
// entry is no failure. Errors are the system's texts.
std::expected<void, std::string> remove_tree_at(int parent_fd, const std::string& name);

}  // namespace morvane::file_access
