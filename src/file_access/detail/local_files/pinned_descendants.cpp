/*
 * Walks a folder tree without recursion and turns what it finds into delete requests. The top
 * folder is pinned and opened as the first frame; each pass then reads one entry from the top
 * frame, pins it, appends its request and, for a folder, pushes a frame of its own. An exhausted
 * frame is popped, so reading resumes in the parent where it stopped. Requests appended before a
 * failure stay in the caller's vector.
 */
#include "file_access/detail/local_files/pinned_descendants.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "file_access/pinned_open.hpp"
#include "utils/system_error_text.hpp"

namespace morvane::file_access {
namespace {


// One folder being walked: its pins stay open while its entries are read.
struct Frame {
  PinnedPaths pins;
  std::string path;
  DIR* stream = nullptr;

  Frame(PinnedPaths p, std::string folder, DIR* s) : pins(std::move(p)), path(std::move(folder)), stream(s) {}
  // Nulls the source's stream, so that its destructor does not close a directory the new frame is
  // still reading, as when the stack reallocates.
  Frame(Frame&& other) noexcept
      : pins(std::move(other.pins)), path(std::move(other.path)), stream(std::exchange(other.stream, nullptr)) {}
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  Frame& operator=(Frame&&) = delete;
  ~Frame() {
    if (stream != nullptr) ::closedir(stream);
  }
};

std::expected<Frame, std::string> open_frame(PinnedPaths pins, const std::string& folder) {
  auto fd = open_pinned_path(pins, folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  DIR* stream = ::fdopendir(*fd);
  if (stream == nullptr) {
    // Saved before close can overwrite it. The descriptor is still ours here; after a successful
    // fdopendir, closedir releases it.
    const int error = errno;
    ::close(*fd);
    return std::unexpected(system_error_text(error));
  }
  return Frame(std::move(pins), folder, stream);
}

}  // namespace

std::expected<void, std::string> collect_pinned_descendants(const std::string& folder,
                                                            std::vector<LocalPathRequest>& requests) {
  auto pins = pin_existing_path({{folder, FileAccessTier::Read}});
  if (!pins) return std::unexpected(std::move(pins.error()));
  auto top = open_frame(std::move(*pins), folder);
  if (!top) return std::unexpected(std::move(top.error()));
  std::vector<Frame> stack;
  stack.push_back(std::move(*top));

  while (!stack.empty()) {
    Frame& current = stack.back();
    // readdir returns null both at the end and on an error; only a cleared errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(current.stream);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(system_error_text(errno));
      stack.pop_back();
      continue;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = current.path == "/" ? "/" + name : current.path + "/" + name;
    auto child_pins = pin_existing_path({{child, FileAccessTier::Read}});
    if (!child_pins) return std::unexpected(std::move(child_pins.error()));
    const PathPin* pin = child_pins->find(child);
    if (pin == nullptr) return std::unexpected(system_error_text(ENOENT));
    struct stat status {};
    // Asks the pinned descriptor, not the path, so the type belongs to the object that was pinned.
    if (::fstat(pin->fd(), &status) != 0) return std::unexpected(system_error_text(errno));
    const bool is_folder = S_ISDIR(status.st_mode);
    requests.push_back(LocalPathRequest{child, FileAccessTier::Delete, is_folder});
    if (is_folder) {
      auto frame = open_frame(std::move(*child_pins), child);
      if (!frame) return std::unexpected(std::move(frame.error()));
      // May reallocate the stack and invalidate `current`, so nothing may use that reference after
      // this.
      stack.push_back(std::move(*frame));
    }
  }
  return {};
}

}  // namespace morvane::file_access
