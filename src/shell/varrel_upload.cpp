/*
 * Stores an image sent by the page as base64 in a private folder under the temporary folder and
 * returns its path. Type, size and signature are checked before anything touches the disk. Then
 * the folder is opened and verified, and the file is created relative to that descriptor, so
 * replacing the folder's path in between cannot redirect the write. The page's file name only
 * supplies a cleaned ending behind a generated id.
 */
#include "shell/varrel_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "utils/base64.hpp"
#include "utils/descriptor_write.hpp"
#include "utils/ids.hpp"
#include "utils/system_error_text.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::shell {

namespace {

constexpr std::size_t kMaxNameBytes = 120;
constexpr std::string_view kVarrelDefaultName = "varrel-image";

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The last component of a Windows path: "/" and "\\" both separate, a drive
// ("C:") or share ("\\\\server\\share") prefix is not a component and "."
// steps are skipped; nothing when there is none or the path ends in "..".
std::optional<std::string_view> last_windows_path_component(std::string_view path) {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    path.remove_prefix(2);
    // Each round drops one component with its separator: "\\\\server\\share\\a.png" is left as
    // "a.png".
    for (int part = 0; part < 2; ++part) {  // server and share
      std::size_t end = 0;
      while (end < path.size() && !is_separator(path[end])) ++end;
      path.remove_prefix(end < path.size() ? end + 1 : end);
    }
  } else if (path.size() >= 2 && path[1] == ':' &&
             ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    path.remove_prefix(2);
  }
  std::optional<std::string_view> last;
  std::size_t pos = 0;
  // `<=` gives empty text one round too, and `end + 1` moves past the end to finish. Empty parts
  // are skipped, so "dir\\a.png\\" still yields "a.png".
  while (pos <= path.size()) {
    std::size_t end = pos;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") last = part;
    pos = end + 1;
  }
  if (last == "..") return std::nullopt;
  return last;
}

std::string trim_ascii(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// The default extension of an accepted media type; nothing for others.
std::optional<std::string_view> extension_for(std::string_view mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/gif") return "gif";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/webp") return "webp";
  return std::nullopt;
}

bool matches_signature(std::string_view mime, std::string_view bytes) {
  if (mime == "image/png") return bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
  if (mime == "image/gif") return bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a";
  if (mime == "image/jpeg") return bytes.substr(0, 3) == std::string_view("\xFF\xD8\xFF", 3);
  // The length test must come before substr(8, 4), which throws when the text has fewer than 8
  // bytes.
  if (mime == "image/webp") return bytes.substr(0, 4) == "RIFF" && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP";
  return false;
}

// The upload folder, made 0700 when new; an existing one must be our own
// real folder (not a symlink), so that another user cannot plant it.
std::expected<int, std::string> open_upload_folder(const std::filesystem::path& temp_folder) {
  const auto folder = temp_folder / kVarrelUploadFolder;
  // An existing folder is no error here; whether it is acceptable is checked on the opened
  // descriptor below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(system_error_text(errno));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A symlink refused by O_NOFOLLOW can show up as ELOOP; it is reported as "not a directory" like
  // other non-folders.
  if (fd < 0) return std::unexpected(system_error_text(errno == ELOOP ? ENOTDIR : errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // errno is saved before close, which may overwrite it.
    const int error = errno;
    ::close(fd);
    return std::unexpected(system_error_text(error));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    ::close(fd);
    return std::unexpected(system_error_text(EACCES));
  }
  // An own folder that group or others can enter is tightened to 0700 rather than refused.
  if ((info.st_mode & 0077) != 0 && ::fchmod(fd, 0700) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(system_error_text(error));
  }
  // The caller owns the descriptor and must close it on every path.
  return fd;
}

}  // namespace

std::string safe_upload_name(std::string_view file_name, std::string_view extension) {
  const auto component = last_windows_path_component(file_name);
  // A name without a usable component, such as "a/..", or with invalid UTF-8 is replaced as a
  // whole.
  if (!component || !validate_utf8(*component)) return std::string(kVarrelDefaultName);
  std::string name;
  for (std::size_t pos = 0; pos < component->size();) {
    const char32_t c = next_scalar(*component, pos);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    // One underscore stands for one character, not one byte: "é a.png" becomes "__a.png". From
    // here on the name is pure ASCII.
    name.push_back(keep ? static_cast<char>(c) : '_');
  }
  // The front is cut so that the extension survives: a 130-byte name loses its first 10 bytes.
  if (name.size() > kMaxNameBytes) name.erase(0, name.size() - kMaxNameBytes);
  const auto first = name.find_first_not_of('.');
  // A name of dots only, such as "...", becomes "varrel-image.png" for a PNG.
  if (first == std::string::npos) return fmt::format("{}.{}", kVarrelDefaultName, extension);
  name.erase(0, first);
  // Dots at both ends go, so "..a.png." becomes "a.png" and the name cannot be hidden.
  name.erase(name.find_last_not_of('.') + 1);
  return name;
}

std::expected<std::string, std::string> write_varrel_upload_temp(std::string_view file_name, std::string_view mime_type,
                                                                 std::string_view data_base64,
                                                                 const std::filesystem::path& temp_folder) {
  const std::string mime = ascii_lower(trim_ascii(mime_type));
  const auto extension = extension_for(mime);
  if (!extension) return std::unexpected(std::string(kVarrelImagesOnly));

  // A data URL is reduced to what follows its first comma. The media type inside it is ignored;
  // `mime_type` decides.
  if (data_base64.starts_with("data:")) {
    const auto comma = data_base64.find(',');
    if (comma != std::string_view::npos) data_base64.remove_prefix(comma + 1);
  }
  const std::string text = trim_ascii(data_base64);
  // Checked on the encoded text so that oversized input is refused before memory is spent on
  // decoding; the exact limit is checked on the bytes afterwards.
  if (text.size() > kVarrelMaxBase64Chars) return std::unexpected(std::string(kVarrelTooLarge));
  auto bytes = base64_decode(text);
  if (!bytes) return std::unexpected(fmt::format(fmt::runtime(kVarrelDecodeFailed), bytes.error()));
  if (bytes->empty()) return std::unexpected(std::string(kVarrelEmpty));
  if (bytes->size() > kVarrelMaxBytes) return std::unexpected(std::string(kVarrelTooLarge));
  if (!matches_signature(mime, *bytes)) return std::unexpected(std::string(kVarrelMismatch));

  auto folder = open_upload_folder(temp_folder);
  if (!folder) return std::unexpected(folder.error());
  const std::string name = fmt::format("{}-{}", new_prefixed_id("varrel-upload"), safe_upload_name(file_name, *extension));

  // O_EXCL makes an existing name an error instead of overwriting it, and 0600 keeps the file
  // readable by its owner only.
  const int fd = ::openat(*folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    ::close(*folder);
    return std::unexpected(system_error_text(error));
  }
  auto written = write_all(fd, *bytes);
  // close is checked too, because some file systems report a failed write only then.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    // The text is built before unlinkat and close can change errno. The partial file is then
    // removed, so a failed upload leaves nothing behind.
    const std::string error = written ? system_error_text(errno) : written.error();
    ::unlinkat(*folder, name.c_str(), 0);
    ::close(*folder);
    return std::unexpected(error);
  }
  ::close(*folder);
  return (temp_folder / kVarrelUploadFolder / name).string();
}

std::expected<std::string, std::string> write_varrel_upload_temp(std::string_view file_name, std::string_view mime_type,
                                                                 std::string_view data_base64) {
  std::error_code error;
  auto temp = std::filesystem::temp_directory_path(error);
  if (error) return std::unexpected(error.message());
  return write_varrel_upload_temp(file_name, mime_type, data_base64, temp);
}

}  // namespace morvane::shell
