#include "shell/opener.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <gio/gio.h>

#include "shell/open_scope.hpp"
#include "utils/text.hpp"

namespace morvane::shell {

namespace {

bool has_runnable_extension(const std::string& path) {
  static constexpr std::array<std::string_view, 24> kRunnable = {
      ".desktop", ".appimage", ".sh",  ".bash", ".zsh", ".csh", ".ksh", ".fish", ".py",  ".pl",  ".rb",  ".run",
      ".bin",     ".jar",      ".exe", ".msi",  ".bat", ".cmd", ".com", ".ps1",  ".deb", ".rpm", ".elf", ".out"};
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  const std::string ext = ascii_lower(path.substr(dot));
  for (auto known : kRunnable) {
    if (ext == known) return true;
  }
  return false;
}

bool has_runnable_content(int fd) {
  char head[4] = {};
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n >= 2 && head[0] == '#' && head[1] == '!') return true;
  return n == 4 && std::string_view(head, 4) == "\x7f" "ELF";
}

std::expected<void, std::string> launch(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "No application can open this address.";
    g_clear_error(&error);
    return std::unexpected(std::move(text));
  }
  return {};
}

}  // namespace

bool could_run(const std::string& path) {
  if (has_runnable_extension(path)) return true;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  bool runnable = false;
  if (::fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode)) {
    runnable = (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 || !S_ISREG(info.st_mode) ||
               has_runnable_content(fd);
  }
  ::close(fd);
  if (runnable) return true;
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
  const bool executable = type != nullptr && g_content_type_can_be_executable(type) &&
                          !g_content_type_is_a(type, "text/plain");
  g_free(type);
  return executable;
}

std::expected<void, std::string> open_url(std::string_view url) {
  if (!url_in_open_scope(url)) return std::unexpected(std::string(kUrlNotAllowed));
  return launch(std::string(url));
}

std::expected<void, std::string> open_path(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(std::error_code(errno, std::system_category()).message());
  if (could_run(path)) return std::unexpected(std::string(kCannotOpenFileType));
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return std::unexpected(std::string(kCannotOpenFileType));
  std::string text(uri);
  g_free(uri);
  return launch(text);
}

}  // namespace morvane::shell
