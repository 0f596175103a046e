/*
 * Gives an installation a lasting client id, kept in a small JSON file in the data folder. An
 * existing file is read and validated first, and an id is generated only when there is none. A new
 * id is written to a temporary file, flushed, and then renamed into place without replacing
 * anything. If the rename fails, the final path is read again to see whether another creator got
 * there first.
 */
#include "enterprise/installation_identity.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "enterprise/enterprise_texts.hpp"
#include "utils/json/codec.hpp"
#include "utils/secure_random.hpp"

namespace morvane::enterprise {
namespace {

namespace fs = std::filesystem;

// Version 1 is the only one written and accepted; the default 0 is a value the reader refuses.
struct InstallationFile {
  std::uint8_t version = 0;
  std::string desktop_client_id;
};

inline auto json_record(json::Of<InstallationFile>) {
  using R = InstallationFile;
  return json::record<R>("InstallationFile", json::field(&R::version, "version"),
                         json::field(&R::desktop_client_id, "desktop_client_id"));
}

// Expects 32 hex digits in either case plus dashes at 8, 13, 18 and 23. The version and variant
// digits are not checked. The cast matters because isxdigit is undefined for negative char values.
bool is_uuid_text(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Creates or truncates the file, never through a symlink, and writes it whole.
std::expected<void, std::string> write_private_file(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(system_text(errno));
  std::size_t written = 0;
  // write may take only part of the data: if 50 of 80 bytes go out, the next round sends the
  // remaining 30 from offset 50.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close can overwrite errno, so the write's error is saved first.
      const int error = errno;
      ::close(fd);
      return std::unexpected(system_text(error));
    }
    written += static_cast<std::size_t>(n);
  }
  // Flushing before the caller's rename keeps the final name from pointing at contents that have
  // not reached the disk.
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(system_text(error));
  }
  if (::close(fd) != 0) return std::unexpected(system_text(errno));
  return {};
}

}  // namespace

std::string new_desktop_client_id() {
  std::array<std::uint8_t, 16> bytes{};
  fill_secure_random(bytes);
  // These two lines set the version 4 and variant bits of a random UUID: a byte of 0xff becomes
  // 0x4f here and 0xbf in the next line.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Two digits per byte put the dashes at text positions 8, 13, 18 and 23, where is_uuid_text
    // looks for them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

std::string installation_file_text(const std::string& id) {
  return json::to_json_indented(InstallationFile{.version = 1, .desktop_client_id = id});
}

std::expected<std::optional<std::string>, std::string> read_installation_identity(const fs::path& path) {
  auto failed = [&](int error) {
    return std::unexpected(fmt::format(fmt::runtime(kReadIdentityFailed), path.string(), system_text(error)));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a normal first run, reported as success with an empty optional; other open
    // errors are failures.
    if (errno == ENOENT) return std::optional<std::string>();
    return failed(errno);
  }
  // The file is a few dozen bytes; anything far larger is not ours.
  constexpr std::size_t kLimit = 64 * 1024;
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return failed(error);
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    // Checking after each append bounds text at the limit plus one buffer, 65536 + 4096 bytes.
    if (text.size() > kLimit) {
      ::close(fd);
      return failed(EFBIG);
    }
  }
  ::close(fd);
  auto file = json::from_json_text<InstallationFile>(text);
  if (!file) return std::unexpected(fmt::format(fmt::runtime(kIdentityInvalid), path.string(), file.error()));
  if (file->version != 1 || !is_uuid_text(file->desktop_client_id))
    return std::unexpected(fmt::format(fmt::runtime(kIdentityUnsupported), path.string()));
  return std::optional<std::string>(std::move(file->desktop_client_id));
}

std::expected<std::string, std::string> ensure_installation_identity(const fs::path& data_folder) {
  std::error_code ec;
  fs::create_directories(data_folder, ec);
  if (ec) return std::unexpected(fmt::format(fmt::runtime(kCreateDataFolderFailed), data_folder.string(), ec.message()));
  const fs::path path = data_folder / kInstallationFileName;
  auto existing = read_installation_identity(path);
  // An unreadable or invalid file stops here, so a damaged identity is reported and not replaced
  // by a new one.
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return std::move(**existing);

  // The temporary file sits in the same folder because a rename cannot cross file systems.
  const fs::path temp = data_folder / kInstallationTempName;
  const std::string id = new_desktop_client_id();
  if (auto written = write_private_file(temp, installation_file_text(id)); !written)
    return std::unexpected(fmt::format(fmt::runtime(kWriteIdentityFailed), temp.string(), written.error()));
  // Never replaces: a creator that lost the race adopts the winner's id.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return id;
  // Saved now because the read below may change errno, and the final message needs the rename's
  // own error.
  const int rename_error = errno;
  auto committed = read_installation_identity(path);
  if (!committed) return std::unexpected(std::move(committed.error()));
  // The file's presence decides, not the error code: an id found there is adopted, and without one
  // the rename failure is reported.
  if (*committed) {
    ::unlink(temp.c_str());
    return std::move(**committed);
  }
  return std::unexpected(fmt::format(fmt::runtime(kCommitIdentityFailed), path.string(), system_text(rename_error)));
}

}  // namespace morvane::enterprise
