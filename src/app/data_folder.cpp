/*
 * Finds the folder for the user's data and, as a separate step, makes it private to the user.
 * Resolving only computes a path, from the first usable source. Creating climbs to the nearest
 * existing ancestor, makes the missing folders downwards, then narrows the last one.
 */
#include "app/data_folder.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace morvane::app {

namespace {

// An unset, empty or relative value is passed over for the next source, so the result never
// depends on the working directory.
bool usable(const char* value) { return value != nullptr && value[0] == '/'; }

// HOME may be missing for services started without a login environment.
std::optional<std::filesystem::path> home_from_password_database() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A zero return with a null `found` means the user has no entry.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (!usable(found->pw_dir)) return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_data_folder(std::string_view identifier,
                                                                      const char* xdg_data_home, const char* home) {
  std::filesystem::path base;
  if (usable(xdg_data_home)) {
    base = xdg_data_home;
  } else if (usable(home)) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else if (auto fallback = home_from_password_database()) {
    base = *fallback / ".local" / "share";
  } else {
    return std::unexpected(std::string(kUnknownPath));
  }
  // An absolute `identifier` would replace `base` altogether, so it has to be a relative name.
  return base / std::filesystem::path(identifier);
}

std::expected<std::filesystem::path, std::string> resolve_data_folder(std::string_view identifier) {
  return resolve_data_folder(identifier, std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  // For /home/u/.local/share/x with only /home/u present this collects x, share, .local, which is
  // why the creation loop runs in reverse.
  for (auto current = folder; !current.empty(); current = current.parent_path()) {
    struct stat info {};
    if (::stat(current.c_str(), &info) == 0) break;
    if (errno != ENOENT) return std::unexpected(std::string(std::strerror(errno)));
    missing.push_back(current);
    // The root is its own parent; without this the walk would not end.
    if (current == current.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may have made the folder since the stat, so EEXIST is no failure.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  }
  // An existing folder made wider by an earlier run is narrowed; through a
  // descriptor so that a symlink put in its place is refused, not followed.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno == ELOOP ? ENOTDIR : errno)));
  struct stat info {};
  // Errors are kept in `error` because close may overwrite errno.
  int error = ::fstat(fd, &info) == 0 ? 0 : errno;
  if (error == 0 && (info.st_mode & 0777) != 0700 && ::fchmod(fd, 0700) != 0) error = errno;
  ::close(fd);
  if (error != 0) return std::unexpected(std::string(std::strerror(error)));
  return {};
}

}  // namespace morvane::app
