/*
 * Guards and performs the in-place save of a Markdown file: one check on the path's extension,
 * then a lock and a rewrite that both work on a descriptor the caller has opened. The rewrite
 * takes no lock itself, so a caller that needs exclusion has to lock first and keep the descriptor
 * open until the rewrite returns. Extension and lock failures come back as finished messages,
 * rewrite failures as error codes.
 */
#include "utils/markdown_save.hpp"

#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "utils/utf8.hpp"

namespace morvane {

namespace {

// Reads errno, so it has to be called straight after the failing system call, before anything else
// can overwrite it.
std::error_code last_error() { return {errno, std::system_category()}; }

// The extension of the last component: the text after its last ".", none for
// a name whose only "." is its first character, or for "." and "..".
std::optional<std::string_view> last_extension(std::string_view path) {
  // Trailing separators and "." components do not name the file.
  while (!path.empty()) {
    if (path.back() == '/') {
      path.remove_suffix(1);
    } else if (path == "." || path.ends_with("/.")) {
      // Drops just the dot; the slash before it goes in the next pass, so "a.md/." becomes "a.md/"
      // and then "a.md".
      path.remove_suffix(1);
    } else {
      break;
    }
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // A name ending in a dot yields an empty extension, not none; it then matches neither accepted
  // word.
  return name.substr(dot + 1);
}

// Lowers the letters of `a` alone, so `b` must already be lower case.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> require_markdown_extension(const std::filesystem::path& path) {
  const auto extension = last_extension(path.native());
  if (extension && check_utf8(*extension) &&
      (ascii_iequals(*extension, "md") || ascii_iequals(*extension, "markdown")))
    return {};
  return std::unexpected(std::string("Only Markdown workspace files can be edited."));
}

std::string cannot_save_file_error(std::string_view open_error) {
  return fmt::format("Cannot save this file; it may be in use: {}", open_error);
}

std::string file_being_edited_error(std::error_code lock_error) {
  const bool would_block = lock_error == std::errc::operation_would_block ||
                           lock_error == std::errc::resource_unavailable_try_again;
  return fmt::format("This file is being edited: {}",
                     would_block ? "lock acquisition failed because the operation would block"
                                 : "lock acquisition failed due to I/O error");
}

std::expected<void, std::string> try_lock_exclusive(int fd) {
  int rc;
  do {
    // LOCK_NB makes a held lock fail at once; the loop repeats only when a signal interrupted the
    // call.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(file_being_edited_error(last_error()));
  return {};
}

std::expected<void, std::error_code> rewrite_file_contents(int fd, std::string_view bytes) {
  if (::lseek(fd, 0, SEEK_SET) == static_cast<off_t>(-1)) return std::unexpected(last_error());
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A write that takes nothing would repeat forever.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    // A write may take fewer bytes than asked, so the next pass continues from the new offset.
    written += static_cast<std::size_t>(n);
  }
  // Cutting comes after writing: 4 bytes written over a 10-byte file leave 6 old ones behind until
  // this call.
  if (::ftruncate(fd, static_cast<off_t>(written)) != 0) return std::unexpected(last_error());
  if (::fsync(fd) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace morvane
