#pragma once

// An enterprise-managed resource (an MCP server's folder, a managed skill) may
// be used only while the last trusted sync is recent and its files are exactly
// those recorded when it was installed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::mcp {

inline constexpr std::int64_t kManagedTrustWindowSeconds = 259'200;

inline constexpr const char* kNeverSynced = "Managed resource has never completed a trusted enterprise sync.";
inline constexpr const char* kTrustTimestampInvalid = "Managed resource trust timestamp is invalid.";
inline constexpr const char* kTrustWindowExceeded =
    "Managed resource exceeded the 72-hour offline trust grace period; reconnect and sync before use.";
inline constexpr const char* kNoReceipt = "Managed resource does not have a content-verification receipt.";
inline constexpr const char* kReceiptMismatch =
    "Managed resource files are missing, extra, or modified; execution is blocked until the next successful "
    "enterprise sync.";
inline constexpr const char* kFolderMissing = "Managed resource folder '{}' is missing.";
inline constexpr const char* kNoInstalledFiles = "Managed resource contains no installed files.";
inline constexpr const char* kCannotInspectFiles = "Could not inspect managed resource files: {}";
inline constexpr const char* kCannotInspectFile = "Could not inspect managed resource file: {}";
inline constexpr const char* kContainsSymlink = "Managed resource contains a symbolic link '{}'.";
inline constexpr const char* kUnsupportedEntry = "Managed resource contains an unsupported filesystem entry '{}'.";
inline constexpr const char* kInventoryEscaped = "Managed resource inventory escaped its root.";
inline constexpr const char* kCannotHashFile = "Could not hash managed resource file: {}";

// One file of a receipt or inventory (JSON keys path, sha256, size_bytes).
struct EnterpriseInstalledFile {
  std::string path;  // relative, "/" between components
  std::string sha256;
  std::uint64_t size_bytes = 0;
  bool operator==(const EnterpriseInstalledFile&) const = default;
};

// The receipt of a stored manifest item (JSON text): its "installed_files"
// list, empty when the item has none; the JSON reader's text when unreadable.
std::expected<std::vector<EnterpriseInstalledFile>, std::string> read_installed_files(std::string_view manifest_json);

std::expected<void, std::string> verify_managed_trust_window(const std::optional<std::string>& last_trusted_sync);
// The same against a given clock reading: exactly 72 hours still passes.
std::expected<void, std::string> verify_managed_trust_window(const std::optional<std::string>& last_trusted_sync,
                                                             std::chrono::system_clock::time_point now);

// The regular files below `folder`, sorted by path; a link anywhere refuses.
std::expected<std::vector<EnterpriseInstalledFile>, std::string> verify_managed_resource_folder(
    const std::filesystem::path& folder);

std::expected<void, std::string> verify_managed_resource(const std::filesystem::path& folder,
                                                         const std::vector<EnterpriseInstalledFile>& receipt);

}  // namespace morvane::mcp
