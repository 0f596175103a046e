/*
 * Decides whether a managed resource may be used, by two tests that a caller makes separately: the
 * age of the last sync, and an exact comparison of the files on disk with a stored receipt. The
 * content test walks the folder, hashes the regular files it finds and sorts them by path before
 * comparing, so a receipt in another order does not match. The first fault ends a test and comes
 * back as its error text.
 */
#include "mcp/managed_resource_verification.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "utils/json/codec.hpp"
#include "utils/json/record.hpp"
#include "utils/sha256.hpp"
#include "utils/system_error_text.hpp"
#include "utils/time.hpp"

namespace morvane::mcp {

inline auto json_record(json::Of<EnterpriseInstalledFile>) {
  return json::record<EnterpriseInstalledFile>("EnterpriseInstalledFile",
                                               json::field(&EnterpriseInstalledFile::path, "path"),
                                               json::field(&EnterpriseInstalledFile::sha256, "sha256"),
                                               json::field(&EnterpriseInstalledFile::size_bytes, "size_bytes"));
}

namespace {

namespace fs = std::filesystem;

struct InstalledFilesItem {
  std::vector<EnterpriseInstalledFile> installed_files;
};

// A manifest without the key reads as an empty list here; verify_managed_resource is what refuses
// it, as a missing receipt.
inline auto json_record(json::Of<InstalledFilesItem>) {
  return json::record<InstalledFilesItem>(
      "EnterpriseArtifactManifestItem",
      json::field(&InstalledFilesItem::installed_files, "installed_files").or_default());
}

// fmt::runtime skips the compile-time check of the text, so a text with a second placeholder would
// throw at run time.
std::string fail(const char* text, std::string_view detail) { return fmt::format(fmt::runtime(text), detail); }

std::expected<void, std::string> walk(const fs::path& root, const fs::path& current,
                                      std::vector<EnterpriseInstalledFile>& inventory) {
  std::error_code ec;
  std::vector<fs::path> children;
  // A failed increment also ends the loop, so ec has to be read afterwards to tell a broken
  // listing from a finished one.
  for (fs::directory_iterator it(current, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
  if (ec) return std::unexpected(fail(kCannotInspectFiles, ec.message()));
  std::sort(children.begin(), children.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  for (const fs::path& child : children) {
    struct stat st {};
    // lstat describes the link itself; stat would follow it, and the symlink test below could not
    // catch it.
    if (::lstat(child.c_str(), &st) != 0) return std::unexpected(fail(kCannotInspectFile, system_error_text(errno)));
    if (S_ISLNK(st.st_mode)) return std::unexpected(fail(kContainsSymlink, child.string()));
    if (S_ISDIR(st.st_mode)) {
      if (auto deeper = walk(root, child, inventory); !deeper) return deeper;
      continue;
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(fail(kUnsupportedEntry, child.string()));
    const std::string& full = child.native();
    // With root "/srv/x" the file "/srv/x/bin/run" is recorded as "bin/run". The added "/" keeps a
    // sibling such as "/srv/xy" from passing as a child.
    const std::string prefix = root.native() + "/";
    if (!full.starts_with(prefix)) return std::unexpected(std::string(kInventoryEscaped));
    auto digest = file_sha256_hex(child);
    if (!digest) return std::unexpected(fail(kCannotHashFile, digest.error()));
    inventory.push_back({full.substr(prefix.size()), std::move(*digest), static_cast<std::uint64_t>(st.st_size)});
  }
  return {};
}

}  // namespace

std::expected<std::vector<EnterpriseInstalledFile>, std::string> read_installed_files(std::string_view manifest_json) {
  auto item = json::from_json_text<InstalledFilesItem>(manifest_json);
  if (!item) return std::unexpected(std::move(item.error()));
  return std::move(item->installed_files);
}

std::expected<void, std::string> verify_managed_trust_window(const std::optional<std::string>& last_trusted_sync) {
  return verify_managed_trust_window(last_trusted_sync, std::chrono::system_clock::now());
}

std::expected<void, std::string> verify_managed_trust_window(const std::optional<std::string>& last_trusted_sync,
                                                             std::chrono::system_clock::time_point now) {
  if (!last_trusted_sync) return std::unexpected(std::string(kNeverSynced));
  auto at = parse_utc_timestamp(*last_trusted_sync);
  if (!at) return std::unexpected(std::string(kTrustTimestampInvalid));
  const auto elapsed = now - *at;
  // 259,200 s is 72 * 3600. The comparison does not round to whole seconds, so a fraction of a
  // second more already refuses.
  if (elapsed > std::chrono::seconds(kManagedTrustWindowSeconds)) {
    return std::unexpected(std::string(kTrustWindowExceeded));
  }
  return {};
}

std::expected<std::vector<EnterpriseInstalledFile>, std::string> verify_managed_resource_folder(
    const fs::path& folder) {
  std::error_code ec;
  // A failed status query also gives false, so a path that cannot be queried is reported as
  // missing.
  if (!fs::is_directory(folder, ec)) return std::unexpected(fail(kFolderMissing, folder.string()));
  // Relative paths are cut from the folder as written, without a trailing "/".
  fs::path root = folder.native().ends_with('/') && folder.native().size() > 1
                      ? fs::path(folder.native().substr(0, folder.native().size() - 1))
                      : folder;
  std::vector<EnterpriseInstalledFile> inventory;
  if (auto walked = walk(root, root, inventory); !walked) return std::unexpected(std::move(walked.error()));
  // walk goes folder by folder, which is not path order: it lists "a/b" before "a.txt", while as
  // strings "a.txt" comes first because "." sorts below "/".
  std::sort(inventory.begin(), inventory.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  if (inventory.empty()) return std::unexpected(std::string(kNoInstalledFiles));
  return inventory;
}

std::expected<void, std::string> verify_managed_resource(const fs::path& folder,
                                                         const std::vector<EnterpriseInstalledFile>& receipt) {
  if (receipt.empty()) return std::unexpected(std::string(kNoReceipt));
  auto inventory = verify_managed_resource_folder(folder);
  if (!inventory) return std::unexpected(std::move(inventory.error()));
  // Path, hash and size are compared pairwise in order, so one extra, missing or changed file is
  // enough to refuse.
  if (*inventory != receipt) return std::unexpected(std::string(kReceiptMismatch));
  return {};
}

}  // namespace morvane::mcp
