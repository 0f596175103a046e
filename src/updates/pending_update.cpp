/*
 * Keeps one downloaded installer and its JSON record in a folder, and decides whether the pair may
 * be installed. Writing goes through InstallerStaging: create, then write for each piece, then
 * commit, which puts the record in place last, so that a record implies an installer already
 * renamed into place. Loading works on one open installer descriptor and runs the cheap checks of
 * size, record, channel and version before it hashes the whole file and verifies the signature.
 * Failures come back as text, except in the removal functions, which ignore them.
 */
#include "updates/pending_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "updates/update_limits.hpp"
#include "updates/update_signature.hpp"
#include "updates/update_texts.hpp"
#include "utils/descriptor_write.hpp"
#include "utils/hex.hpp"
#include "utils/json/codec.hpp"
#include "utils/scoped_fd.hpp"
#include "utils/secure_random.hpp"
#include "utils/system_error_text.hpp"

namespace morvane::updates {

namespace fs = std::filesystem;

namespace {

// The code is passed by value, so callers hand over errno before the formatting here can change
// it.
std::unexpected<std::string> fs_failure(const fs::path& file, int code) {
  return std::unexpected(fmt::format("{}: {}", file.string(), system_error_text(code)));
}

std::expected<std::uint64_t, std::string> size_of(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return fs_failure(file, errno);
  return static_cast<std::uint64_t>(info.st_size);
}

// At most `limit` bytes from the start of `fd` (its position is left alone);
// a longer file gives nothing beyond them. `file` names it in errors.
std::expected<std::string, std::string> read_descriptor(int fd, const fs::path& file, std::uint64_t limit) {
  std::string bytes;
  // The size only saves reallocations: the loop below reads to the end of the file even when fstat
  // fails or the size is outdated.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), limit)));
  }
  char buffer[1 << 16];
  while (bytes.size() < limit) {
    // The bytes gathered so far are the next offset, so short reads simply continue. With a limit
    // of 100000, the first call asks for 65536 bytes and the second for at most 34464.
    const ssize_t got = ::pread(fd, buffer, std::min<std::uint64_t>(sizeof buffer, limit - bytes.size()),
                                static_cast<off_t>(bytes.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fs_failure(file, errno);
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// The digest of the file from its start (its position is left alone), read
// in pieces; more than `limit` bytes is "Update exceeds the size limit.".
std::expected<InstallerDigest, std::string> hash_descriptor(int fd, const fs::path& file, std::uint64_t limit) {
  InstallerHasher hasher;
  std::string buffer(1 << 16, '\0');
  std::uint64_t read = 0;
  for (;;) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(read));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fs_failure(file, errno);
    if (got == 0) break;
    read += static_cast<std::uint64_t>(got);
    // A file of exactly the limit still passes. The caller has compared the size already; this
    // count catches a file that has grown since.
    if (read > limit) return std::unexpected(std::string(kSizeLimitExceeded));
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return hasher.finish();
}

// Silently cut at the limit, so a caller that must notice a longer file asks for one byte more
// than it accepts.
std::expected<std::string, std::string> read_file(const fs::path& file, std::uint64_t limit) {
  ScopedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fs_failure(file, errno);
  return read_descriptor(fd.get(), file, limit);
}

// The hidden name a new file gets beside `target` until it is complete.
fs::path temporary_beside(const fs::path& target) {
  // Eight random bytes give 16 hex digits. The name stays in the target's folder, because rename
  // cannot cross file systems, and its prefix is what remove_interrupted_staging looks for.
  std::array<std::uint8_t, 8> nonce{};
  fill_secure_random(nonce);
  return target.parent_path() / fmt::format(".{}.{}", target.filename().string(), lower_hex(nonce));
}

// A new file beside `target`, filled and synced, then renamed over it; a
// failure leaves no new file behind.
std::expected<void, std::string> replace_file(const fs::path& target, std::string_view bytes, mode_t mode) {
  const fs::path temporary = temporary_beside(target);
  // O_EXCL makes the open fail on a name that already exists, so the bytes never land in someone
  // else's file.
  ScopedFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return fs_failure(temporary, errno);
  auto written = write_all(fd.get(), bytes);
  // The mode given to open is reduced by the umask; fchmod sets it exactly. Each step runs only if
  // the ones before it succeeded, so the first error is the one returned.
  if (written && ::fchmod(fd.get(), mode) != 0) written = fs_failure(temporary, errno);
  // Synced before the rename, or a crash could leave the final name on incomplete contents.
  if (written && ::fsync(fd.get()) != 0) written = fs_failure(temporary, errno);
  if (written && ::rename(temporary.c_str(), target.c_str()) != 0) written = fs_failure(target, errno);
  if (!written) {
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(written.error()));
  }
  return {};
}

}  // namespace

fs::path update_folder(const fs::path& data_folder) { return data_folder / kUpdateFolderName; }

std::expected<void, std::string> check_update_channel(const Pending& pending, const SemanticVersion& running) {
  if (pending.channel != kChannel) return std::unexpected(std::string(kOtherChannel));
  auto version = parse_semantic_version(pending.version);
  if (!version) return std::unexpected(std::move(version.error()));
  // Equal versions are refused too: with 1.4.0 running, a pending 1.4.0 or 1.3.9 fails and 1.4.1
  // passes.
  if (compare_versions(*version, running) <= 0) return std::unexpected(std::string(kNotNewer));
  return {};
}

std::expected<ScopedFd, std::string> open_staged_installer(const fs::path& folder) {
  const fs::path file = folder / kInstallerName;
  ScopedFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // A missing file is the ordinary case of no update, so it gets its own text instead of a system
  // error.
  if (!fd.valid() && errno == ENOENT) return std::unexpected(std::string(kNothingStaged));
  if (!fd.valid()) return fs_failure(file, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fs_failure(file, errno);
  // Whoever else could write it could change it between the check and the start.
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // The mode 0700 set by commit passes, as would 0755; 0775 has the group's write bit and ends
    // here.
    return std::unexpected(std::string(kInstallerNotPrivate));
  }
  return fd;
}

// The record is only trusted as far as the signature goes: that covers the installer's digest,
// while channel and version are compared separately.
std::expected<Pending, std::string> load_pending_update(const fs::path& folder, int installer_fd,
                                                        const SemanticVersion& running,
                                                        const std::expected<std::string, std::string>& public_key) {
  const fs::path installer_file = folder / kInstallerName;
  const fs::path pending_file = folder / kPendingName;
  struct stat installer_info {};
  if (::fstat(installer_fd, &installer_info) != 0) return fs_failure(installer_file, errno);
  if (static_cast<std::uint64_t>(installer_info.st_size) > kMaxInstallerBytes) {
    return std::unexpected(std::string(kSizeLimitExceeded));
  }
  std::error_code missing;
  // Looks at the link itself, so a dangling symlink counts as present and then fails in size_of,
  // which follows it.
  if (!fs::exists(fs::symlink_status(pending_file, missing))) return std::unexpected(std::string(kNothingStaged));
  auto pending_size = size_of(pending_file);
  if (!pending_size) return std::unexpected(std::move(pending_size.error()));
  if (*pending_size > kMaxPendingBytes) return std::unexpected(std::string(kInvalidPendingMetadata));
  // One byte past the limit is enough to show that the file grew after its size was taken.
  auto text = read_file(pending_file, kMaxPendingBytes + 1);
  if (!text) return std::unexpected(std::move(text.error()));
  if (text->size() > kMaxPendingBytes) return std::unexpected(std::string(kInvalidPendingMetadata));
  auto pending = json::from_json_text<Pending>(*text);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // Checked before the hashing, so an outdated or foreign record does not cost a read of the whole
  // installer.
  if (auto channel = check_update_channel(*pending, running); !channel) return std::unexpected(channel.error());
  auto digest = hash_descriptor(installer_fd, installer_file, kMaxInstallerBytes);
  if (!digest) return std::unexpected(std::move(digest.error()));
  // A key that could not be had carries its own error, returned once the checks above have passed.
  if (!public_key) return std::unexpected(public_key.error());
  if (auto verified = verify_update_signature(*public_key, pending->signature, *digest); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  return std::move(*pending);
}

// The descriptor is closed on return, so this suits checking only; install_staged_update uses the
// other overload to start the very file it verified.
std::expected<Pending, std::string> load_pending_update(const fs::path& folder, const SemanticVersion& running,
                                                        const std::expected<std::string, std::string>& public_key) {
  auto installer = open_staged_installer(folder);
  if (!installer) return std::unexpected(std::move(installer.error()));
  return load_pending_update(folder, installer->get(), running, public_key);
}

// Neither the signature nor the version is checked here: the result tells what was recorded, not
// that it may be installed.
std::optional<Pending> read_pending_if_valid(const fs::path& folder) {
  auto text = read_file(folder / kPendingName, kMaxPendingBytes + 1);
  if (!text || text->size() > kMaxPendingBytes) return std::nullopt;
  auto pending = json::from_json_text<Pending>(*text);
  if (!pending) return std::nullopt;
  return std::move(*pending);
}

void remove_pending_marker(const fs::path& folder) { ::unlink((folder / kPendingName).c_str()); }

// The record goes first: cut off in between, this leaves an installer without a record, which
// load_pending_update reports as nothing staged.
void remove_staged_update(const fs::path& folder) {
  remove_pending_marker(folder);
  ::unlink((folder / kInstallerName).c_str());
}

// Takes ownership of the descriptor and of the temporary file, which the destructor removes.
InstallerStaging::InstallerStaging(fs::path folder, fs::path temporary, int fd)
    : folder_(std::move(folder)), temporary_(std::move(temporary)), fd_(fd) {}

// The source's path is emptied explicitly, since a moved-from path need not be empty and its
// destructor would then delete the file this object now owns.
InstallerStaging::InstallerStaging(InstallerStaging&& other) noexcept
    : folder_(std::move(other.folder_)), temporary_(std::exchange(other.temporary_, {})), fd_(std::move(other.fd_)),
      hasher_(std::move(other.hasher_)) {}

InstallerStaging::~InstallerStaging() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

std::expected<InstallerStaging, std::string> InstallerStaging::create(const fs::path& folder) {
  fs::path temporary = temporary_beside(folder / kInstallerName);
  // Not executable while incomplete; commit grants that right.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fs_failure(temporary, errno);
  return InstallerStaging(folder, std::move(temporary), fd);
}

// The piece is hashed before it is written, so after a failure the digest may cover bytes the file
// lacks, and the staging should be dropped.
std::expected<void, std::string> InstallerStaging::write(std::string_view piece) {
  hasher_.update(piece);
  auto written = write_all(fd_.get(), piece);
  if (!written) return std::unexpected(fmt::format("{}: {}", temporary_.string(), written.error()));
  return {};
}

// Verifies nothing itself: the caller must have checked the signature against the digest first.
std::expected<void, std::string> InstallerStaging::commit(const Pending& pending) {
  const fs::path installer = folder_ / kInstallerName;
  // Mode and contents are settled under the temporary name, so the final name never shows a
  // partial installer.
  if (::fchmod(fd_.get(), 0700) != 0 || ::fsync(fd_.get()) != 0) return fs_failure(temporary_, errno);
  // The old marker goes first: it never names another installer.
  remove_pending_marker(folder_);
  if (::rename(temporary_.c_str(), installer.c_str()) != 0) return fs_failure(installer, errno);
  // The temporary name is gone after the rename; clearing it leaves the destructor nothing to
  // remove.
  temporary_.clear();
  auto text = json::to_json_string(pending);
  if (!text) return std::unexpected(std::move(text.error()));
  // A failure here leaves the new installer without a record, so it does not count as staged.
  return replace_file(folder_ / kPendingName, *text, 0600);
}

// For an installer held whole in memory. On an early return the staging's destructor removes the
// temporary file.
std::expected<void, std::string> stage_update(const fs::path& folder, std::string_view installer,
                                              const Pending& pending) {
  auto staging = InstallerStaging::create(folder);
  if (!staging) return std::unexpected(std::move(staging.error()));
  if (auto written = staging->write(installer); !written) return written;
  return staging->commit(pending);
}

// Must not run during a staging, whose temporary file matches the same prefixes.
void remove_interrupted_staging(const fs::path& folder) {
  std::error_code error;
  // The error code overloads do not throw; a missing folder gives an error and the loop never
  // starts.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    for (std::string_view target : {kInstallerName, kPendingName}) {
      // ".setup.exe.<hex>" matches, while "setup.exe" itself lacks the leading dot and stays.
      if (name.starts_with(fmt::format(".{}.", target))) ::unlink(it->path().c_str());
    }
  }
}

}  // namespace morvane::updates
