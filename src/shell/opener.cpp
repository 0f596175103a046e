/*
 * Decides whether an address or a local path may go to the desktop's default application, then
 * hands it over. Addresses must pass the open scope; paths must exist and pass could_run before
 * they are turned into a URI. The final start is a function argument for paths, so a test build
 * can record the URI while the checks stay the same. Failures come back as text.
 */
#include "shell/opener.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

#include "shell/desktop_library.hpp"
#include "shell/open_scope.hpp"
#include "utils/own_environment.hpp"
#include "utils/text.hpp"

namespace morvane::shell {

namespace {

bool has_runnable_extension(const std::string& path) {
  static constexpr std::array<std::string_view, 24> kRunnable = {
      ".desktop", ".appimage", ".sh",  ".bash", ".zsh", ".csh", ".ksh", ".fish", ".py",  ".pl",  ".rb",  ".run",
      ".bin",     ".jar",      ".exe", ".msi",  ".bat", ".cmd", ".com", ".ps1",  ".deb", ".rpm", ".elf", ".out"};
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/a.sh/readme" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  const std::string ext = ascii_lower(path.substr(dot));
  for (auto known : kRunnable) {
    if (ext == known) return true;
  }
  return false;
}

bool has_runnable_content(int fd) {
  char head[4] = {};
  // Reads at offset 0 without moving the descriptor's position; a file shorter than four bytes can
  // still match "#!" but not the ELF mark.
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n >= 2 && head[0] == '#' && head[1] == '!') return true;
  return n == 4 && std::string_view(head, 4) == "\x7f" "ELF";
}

std::expected<void, std::string> launch(const std::string& uri) {
  auto desktop = desktop_library();
  if (!desktop) return std::unexpected(std::move(desktop.error()));
  // What the program set for itself and the web engine stays out of the
  // application it starts for the user.
  const std::vector<std::string> own = own_variables();
  // These pointers refer to the strings in `own`, which must stay alive and unchanged until the
  // launch call returns. The list ends with a null pointer.
  std::vector<const char*> kept_out;
  for (const auto& name : own) kept_out.push_back(name.c_str());
  kept_out.push_back(nullptr);
  std::string error;
  if (!(*desktop)->launch_default_for_uri(uri.c_str(), kept_out.data(), &error)) return std::unexpected(std::move(error));
  return {};
}

}  // namespace

bool could_run(const std::string& path) {
  // The name is tested first because it needs no file access.
  if (has_runnable_extension(path)) return true;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  bool runnable = false;
  // Folders are left out because their execute bit means permission to enter, not to run.
  if (::fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode)) {
    // One execute bit for owner, group or others is enough, and anything that is not a regular
    // file counts as runnable without its content being read.
    runnable = (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 || !S_ISREG(info.st_mode) ||
               has_runnable_content(fd);
  }
  ::close(fd);
  if (runnable) return true;
  // Without the module the type is unknown: refuse rather than guess.
  auto desktop = desktop_library();
  return !desktop || (*desktop)->content_type_could_run(path.c_str());
}

std::expected<void, std::string> open_url(std::string_view url) {
  if (!url_in_open_scope(url)) return std::unexpected(std::string(kUrlNotAllowed));
  return launch(std::string(url));
}

std::expected<void, std::string> open_path(const std::string& path) {
  return open_path_with(path, launch);
}

UriLauncher default_uri_launcher() {
#ifdef MORVANE_TESTING
  // An empty variable counts as unset.
  if (const char* log = std::getenv("MORVANE_TEST_OPENER_LOG"); log != nullptr && log[0] != '\0') {
    return [file = std::string(log)](const std::string& uri) -> std::expected<void, std::string> {
      std::ofstream(file, std::ios::app) << uri << '\n';
      return {};
    };
  }
#endif
  return launch;
}

std::expected<void, std::string> open_path_with(const std::string& path, const UriLauncher& launch_uri) {
  struct stat info {};
  // stat follows symlinks, so a dangling link fails here with the system's own message.
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(std::error_code(errno, std::system_category()).message());
  if (could_run(path)) return std::unexpected(std::string(kCannotOpenFileType));
  auto desktop = desktop_library();
  if (!desktop) return std::unexpected(std::move(desktop.error()));
  std::string uri;
  if (!(*desktop)->filename_to_uri(path.c_str(), &uri)) return std::unexpected(std::string(kCannotOpenFileType));
  return launch_uri(uri);
}

}  // namespace morvane::shell
