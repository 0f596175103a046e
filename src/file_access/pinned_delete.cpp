/*
 * Removes an entry, or a whole folder tree, by name relative to an open parent descriptor.
 * remove_tree_at classifies the entry, unlinks anything that isn't a folder, and otherwise walks
 * depth-first over a stack of open folder streams. Children are removed as they are read, and a
 * folder is removed from its parent once its own stream has run out. The first error ends the
 * walk, and what was removed before it stays removed.
 */
#include "file_access/pinned_delete.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "utils/system_error_text.hpp"

namespace morvane::file_access {
namespace {


// One folder being emptied: its stream, its name in the parent and identity.
struct OpenFolder {
  DIR* stream = nullptr;
  std::string name;
  // Taken from the opened descriptor, not from the name, so remove_emptied can tell whether the
  // name still leads to the folder that was emptied.
  dev_t device = 0;
  ino_t inode = 0;
};

void close_all(std::vector<OpenFolder>& stack) {
  for (OpenFolder& folder : stack) {
    if (folder.stream != nullptr) ::closedir(folder.stream);
  }
  stack.clear();
}

// Opens `name` under `parent_fd` as a folder stream, refusing a link.
std::expected<OpenFolder, std::string> open_stream(int parent_fd, const std::string& name) {
  // entry_kind_at looked at the name earlier; if a link has taken its place since, O_NOFOLLOW
  // makes this open fail.
  auto fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return std::unexpected(system_error_text(error));
  }
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours
  // to close.
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(system_error_text(error));
  }
  return OpenFolder{stream, name, status.st_dev, status.st_ino};
}

int stream_fd(const OpenFolder& folder) { return ::dirfd(folder.stream); }

// Removes an emptied folder after checking that the name still holds it.
std::expected<void, std::string> remove_emptied(int parent_fd, const OpenFolder& folder) {
  struct stat status {};
  if (::fstatat(parent_fd, folder.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(system_error_text(errno));
  }
  if (!S_ISDIR(status.st_mode) || status.st_dev != folder.device || status.st_ino != folder.inode) {
    return std::unexpected(system_error_text(ESTALE));
  }
  if (::unlinkat(parent_fd, folder.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return std::unexpected(system_error_text(errno));
  }
  return {};
}

}  // namespace

// The source is left at -1, so just one of the two objects closes the descriptor.
FolderFd::FolderFd(FolderFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderFd& FolderFd::operator=(FolderFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderFd::~FolderFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FolderFd, int> open_folder_no_follow(int parent_fd, const char* name) {
  // O_PATH needs no read permission on the folder; the descriptor serves as a base for the *at
  // calls but can't be used to list entries.
  const int fd = ::openat(parent_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return FolderFd(fd);
}

std::expected<BeneathEntry, std::string> entry_kind_at(int parent_fd, const std::string& name) {
  struct stat status {};
  if (::fstatat(parent_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return BeneathEntry::missing;
    return std::unexpected(system_error_text(errno));
  }
  if (S_ISLNK(status.st_mode)) return BeneathEntry::link;
  if (S_ISDIR(status.st_mode)) return BeneathEntry::folder;
  // Sockets, FIFOs and devices count as files too, as unlinkat removes them the same way.
  return BeneathEntry::file;
}

std::expected<void, std::string> remove_tree_at(int parent_fd, const std::string& name) {
  auto kind = entry_kind_at(parent_fd, name);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == BeneathEntry::missing) return {};
  if (*kind != BeneathEntry::folder) {
    if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(system_error_text(errno));
    return {};
  }

  std::vector<OpenFolder> stack;
  auto top = open_stream(parent_fd, name);
  if (!top) return std::unexpected(top.error());
  stack.push_back(std::move(*top));
  std::expected<void, std::string> failure;
  while (!stack.empty() && failure) {
    OpenFolder& current = stack.back();
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(current.stream);
    if (entry == nullptr) {
      if (errno != 0) {
        failure = std::unexpected(system_error_text(errno));
        break;
      }
      OpenFolder done = std::move(current);
      stack.pop_back();
      // For a tree a/b, b is removed through a's stream, and then a, with the stack empty, through
      // parent_fd.
      const int above = stack.empty() ? parent_fd : stream_fd(stack.back());
      // The stream is closed only afterwards: while it is open the inode can't be freed and its
      // number reused, which keeps the identity comparison meaningful.
      failure = remove_emptied(above, done);
      ::closedir(done.stream);
      continue;
    }
    const std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    auto child_kind = entry_kind_at(stream_fd(current), child);
    if (!child_kind) {
      failure = std::unexpected(child_kind.error());
      break;
    }
    if (*child_kind == BeneathEntry::folder) {
      auto opened = open_stream(stream_fd(current), child);
      if (!opened) {
        failure = std::unexpected(opened.error());
        break;
      }
      // This may reallocate the stack and leave `current` dangling, so the loop starts over and
      // takes back() again.
      stack.push_back(std::move(*opened));
      continue;
    }
    if (*child_kind != BeneathEntry::missing && ::unlinkat(stream_fd(current), child.c_str(), 0) != 0 &&
        errno != ENOENT) {
      failure = std::unexpected(system_error_text(errno));
    }
  }
  // Has work to do only after a failure; a completed walk has already closed and popped each
  // stream.
  close_all(stack);
  return failure;
}

}  // namespace morvane::file_access
