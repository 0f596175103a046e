/*
 * Decides whether an enterprise server's program may start and, if so, yields a descriptor of a
 * sealed memory copy of it. verify_managed_mcp_integrity loads the stored record, has
 * check_managed_mcp_integrity judge it against the current time, and quarantines on failure. The
 * check moves from trust window and metadata to folder, command path, bytes and publisher, and
 * stops at the first failure. sealed_copy hashes the same buffers it writes, so the digest
 * describes the copy even if the file on disk changes meanwhile.
 */
#include "mcp/managed_mcp_integrity.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "mcp/managed_resource_verification.hpp"
#include "platform/publisher_signature.hpp"
#include "utils/hex.hpp"
#include "utils/json/codec.hpp"
#include "utils/json/record.hpp"
#include "utils/sha256.hpp"
#include "utils/system_error_text.hpp"

namespace morvane::mcp {
namespace {

namespace fs = std::filesystem;

// What the check reads of the artifact's manifest item.
struct ManagedMcpManifest {
  // The optional fields let the check answer an absent value with an error text of its own.
  std::optional<std::string> executable_relative_path;
  std::optional<std::string> executable_sha256;
  std::string publisher_policy;
  std::optional<std::string> publisher_verification;
};

inline auto json_record(json::Of<ManagedMcpManifest>) {
  using M = ManagedMcpManifest;
  return json::record<M>("EnterpriseArtifactManifestItem",
                         json::field(&M::executable_relative_path, "executable_relative_path"),
                         json::field(&M::executable_sha256, "executable_sha256"),
                         json::field(&M::publisher_policy, "publisher_policy").or_default(std::string()),
                         json::field(&M::publisher_verification, "publisher_verification"));
}

// Paths are compared byte for byte, letter case included, after dropping
// trailing separators: another spelling of the same file is another path.
std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // "/opt/x//" becomes "/opt/x", while a lone "/" stays, because the loop stops at one character.
  return path;
}

// Only ASCII letter case is ignored, so "AB12" equals "ab12". Texts of different length are
// unequal, and nothing checks that the characters are hex digits.
bool same_hex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The program's bytes, read once, in a sealed memory file, with their digest.
std::expected<std::pair<ScopedFd, std::string>, std::string> sealed_copy(const fs::path& path) {
  const auto failed = [](int error) {
    return std::unexpected(fmt::format(fmt::runtime(kManagedExecutableUnreadable), system_error_text(error)));
  };
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  const ScopedFd source(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!source.valid()) return failed(errno);
  // Without MFD_ALLOW_SEALING the kernel would refuse the seals added at the end.
  ScopedFd copy(::memfd_create("morvane-managed-mcp", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!copy.valid()) return failed(errno);
  Sha256 hash;
  std::vector<char> buffer(1 << 16);
  while (true) {
    const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    // A write may take fewer bytes than asked: if 40000 of 65536 are taken, the next pass writes
    // the other 25536.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(copy.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return failed(errno);
      done += w;
    }
  }
  // The seals can go on only after the last write. They forbid resizing and writing, and
  // F_SEAL_SEAL forbids changing the set of seals. Copying left the offset at the end, so it is
  // moved back to the first byte.
  if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
      ::lseek(copy.get(), 0, SEEK_SET) != 0)
    return failed(errno);
  const Sha256Digest digest = hash.finish();
  return std::pair{std::move(copy), lower_hex(digest)};
}

}  // namespace

// All three values must match exactly, so an enterprise server with another transport or launch
// mode gives false.
bool is_managed_mcp_executable(const McpServerRecord& server) {
  return server.source == "enterprise" && server.transport == "stdio" && server.stdio_launch_mode == "executable";
}

// The time comes in as a parameter, so the caller fixes the moment against which the last sync is
// measured.
std::expected<ScopedFd, std::string> check_managed_mcp_integrity(const McpEnterpriseIntegrity& record,
                                                                 const McpServerRecord& server,
                                                                 std::chrono::system_clock::time_point now,
                                                                 const std::optional<std::string>& extra_ca_file) {
  if (auto trusted = verify_managed_trust_window(record.last_sync_at, now); !trusted)
    return std::unexpected(std::move(trusted.error()));
  auto item = json::from_json_text<ManagedMcpManifest>(record.manifest_json);
  if (!item) return std::unexpected(fmt::format(fmt::runtime(kManagedMetadataInvalid), item.error()));
  // The manifest text is read a second time, now for its list of installed files. A failure of
  // either read is reported as invalid metadata.
  auto receipt = read_installed_files(record.manifest_json);
  if (!receipt) return std::unexpected(fmt::format(fmt::runtime(kManagedMetadataInvalid), receipt.error()));
  if (!item->executable_relative_path) return std::unexpected(std::string(kManagedExecutablePathMissing));
  if (!record.folder_path) return std::unexpected(std::string(kManagedFolderMissing));
  const fs::path executable = fs::path(*record.folder_path) / *item->executable_relative_path;
  if (auto verified = verify_managed_resource(*record.folder_path, *receipt); !verified)
    return std::unexpected(std::move(verified.error()));
  if (!server.command) return std::unexpected(std::string(kManagedCommandMissing));
  // Both sides are compared as text without resolving them, so a command that reaches the same
  // file by another route is refused.
  if (without_trailing_slashes(executable.native()) != without_trailing_slashes(*server.command))
    return std::unexpected(std::string(kManagedCommandMismatch));
  if (!item->executable_sha256) return std::unexpected(std::string(kManagedChecksumMissing));
  auto copy = sealed_copy(executable);
  if (!copy) return std::unexpected(std::move(copy.error()));
  // The digest is that of the copied bytes, so a match speaks for the descriptor returned below
  // and not for the file on disk.
  if (!same_hex(copy->second, *item->executable_sha256)) return std::unexpected(std::string(kManagedExecutableChanged));
  // Any other policy value skips both publisher tests, and the checksum is then the last one.
  if (item->publisher_policy == "required") {
    auto signed_by = platform::verify_publisher_signature(copy->first.get(), executable, extra_ca_file);
    if (!signed_by) return std::unexpected(std::move(signed_by.error()));
    // A valid signature is not enough: the manifest must also say "verified". An absent value
    // compares unequal to it and is refused as well.
    if (item->publisher_verification != "verified") return std::unexpected(std::string(kManagedPublisherNotVerified));
  }
  // Ownership of the descriptor passes to the caller, and the digest is dropped.
  return std::move(copy->first);
}

std::expected<ScopedFd, std::string> verify_managed_mcp_integrity(const db::DbHandle& db,
                                                                  const McpServerRecord& server,
                                                                  const std::optional<std::string>& extra_ca_file) {
  // Loading and checking share one lambda so that a record that cannot be read ends in the same
  // quarantine step as a failed check.
  auto checked = [&]() -> std::expected<ScopedFd, std::string> {
    auto record = mcp_enterprise_integrity(db, server.id);
    if (!record) return std::unexpected(std::move(record.error()));
    return check_managed_mcp_integrity(*record, server, std::chrono::system_clock::now(), extra_ca_file);
  }();
  // The error is passed on without being moved from, because the same text is returned to the
  // caller afterwards.
  if (!checked) (void)mcp_enterprise_quarantine(db, server.id, checked.error());
  return checked;
}

}  // namespace morvane::mcp
