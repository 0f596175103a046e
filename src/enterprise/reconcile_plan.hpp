/*
 * Declares the data and entry points for turning an enterprise manifest into a list of local
 * changes, together with the error texts those checks produce. build_reconcile_plan takes the
 * manifest, the installed artifacts, the data folder and the current time, and returns a
 * ReconcilePlan. It is given no database handle, so its decisions are provisional:
 * reconcile_snapshot takes the plan by value, may turn a Keep into an Update, and hands the same
 * plan back with its texts and digests refreshed. Both steps report failure as a plain string, so
 * a caller gets either a whole plan or one message.
 */
#pragma once

// The plan of one sync: the whole manifest validated first, then every
// artifact compared with what this desktop has installed and kept, installed
// or updated; the installed artifacts that left the manifest retired; the
// file-access items turned into policies. Reads the disk, writes nothing.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enterprise/artifact_rows.hpp"
#include "enterprise/manifest_records.hpp"
#include "file_access/enterprise_file_access_policy_storage.hpp"

namespace morvane::enterprise {

// Texts with {} are templates filled in order at run time. The pointers carry no compile-time
// check, so a reworded text has to keep the number and order of its slots.
inline constexpr const char* kNotSafePathComponent = "Enterprise {} is not a safe path component.";
inline constexpr const char* kManifestExpiryRequired = "Artifact manifest expiry is required.";
inline constexpr const char* kManifestExpiryInvalid = "Artifact manifest expiry is invalid: {}";
inline constexpr const char* kManifestExpired = "Artifact manifest has expired.";
inline constexpr const char* kRevisionInvalid = "Enterprise artifact revision is invalid.";
inline constexpr const char* kArtifactRepeated = "Artifact '{}' occurs more than once in the manifest.";
inline constexpr const char* kUnsupportedArtifactKind = "Unsupported enterprise artifact kind '{}'.";
inline constexpr const char* kArtifactNoName = "Enterprise artifact '{}' has no name.";
inline constexpr const char* kProcessMissingSnapshot = "Enterprise process '{}' is missing snapshot_json.";
inline constexpr const char* kProcessSnapshotNotObject = "Enterprise process '{}' snapshot must be an object.";
inline constexpr const char* kArtifactMissingField = "Enterprise artifact '{}' is missing {}.";
inline constexpr const char* kInvalidDownloadUrl = "Enterprise artifact '{}' has an invalid download_url: {}";
inline constexpr const char* kDownloadUrlNotHttps =
    "Enterprise artifact '{}' download_url must use HTTPS (HTTP is allowed only for loopback development hosts).";
inline constexpr const char* kInvalidSha256 = "Enterprise artifact '{}' has an invalid SHA-256 hash.";
inline constexpr const char* kMissingArchiveSize = "Enterprise artifact '{}' is missing archive_size_bytes.";
inline constexpr const char* kInvalidArchiveSize = "Enterprise artifact '{}' has an invalid archive size.";
inline constexpr const char* kSkillNameRepeated = "Enterprise skill name '{}' occurs more than once in the manifest.";
inline constexpr const char* kMissingAuthenticode = "Enterprise MCP binary '{}' is missing Authenticode policy metadata.";
inline constexpr const char* kUnsupportedPublisherPolicy = "Enterprise MCP binary '{}' has an unsupported publisher policy.";
inline constexpr const char* kNotRelativePath = "Enterprise artifact path must be a normalized relative path.";
inline constexpr const char* kSkillFolderTaken =
    "Cannot install enterprise skill '{}' because '{}' already belongs to another local or enterprise skill.";
inline constexpr const char* kUnsupportedPolicyVersion = "Unsupported signed file access policy version.";
inline constexpr const char* kPolicyNeedsVersion = "File access policy requires the signed version acknowledgement.";
inline constexpr const char* kPolicyPathRequired = "File policy path is required.";
inline constexpr const char* kPolicyPathKindRequired = "File policy path_kind is required.";
inline constexpr const char* kPolicyRecursiveRequired = "File policy recursive is required.";
inline constexpr const char* kPolicyKindOrRecursion = "Invalid file policy kind or recursion.";
inline constexpr const char* kPolicyRootsMustBeFolders = "Drive and share roots must be folders.";
inline constexpr const char* kPolicyTierRequired = "File policy tier is required.";
inline constexpr const char* kPolicyIssueTimeInvalid = "Invalid file policy issue time: {}";
inline constexpr const char* kPolicyIssueTimeFuture = "File policy issue time is in the future.";

// 512 * 1024 * 1024 bytes, that is 512 MiB.
inline constexpr std::int64_t kMaxArchiveBytes = 536870912;
// Part of the key twice, as its readable prefix and inside the hashed text, so changing the tag
// gives every manifest a new key.
inline constexpr const char* kManifestKeyTag = "process-version-v2";

// reconcile_snapshot moves an entry in one direction only, from Keep to Update; Install and Update
// pass through it unchanged.
enum class ReconcileAction { Keep, Install, Update };

// One manifest artifact with the decision made for it. The item is the source; manifest_json is
// derived from it, so any later change to the item makes that text stale until it is written
// again.
struct PlannedArtifact {
  EnterpriseArtifactManifestItem item;
  ReconcileAction action = ReconcileAction::Install;
  std::string local_kind;
  // For a process or a model endpoint reconcile_snapshot overwrites this with the id of the
  // matching local row; when no row matches, the value the plan came with stays.
  std::optional<std::string> local_id;
  std::optional<std::string> install_folder;
  std::string manifest_json;
  // The snapshot hash for a process, the archive hash for a skill or an MCP binary. Other kinds
  // keep whatever the plan was built with.
  std::optional<std::string> content_sha256;
  std::string status;  // "installed", or "published" for one published from here
  std::optional<std::string> relative_install_path;
  std::optional<std::string> immutable_relative_path;
  std::optional<InstalledArtifactState> previous;
};

// reconcile_snapshot rewrites the entries alone; the key, the retired artifacts and the policies
// pass through it as they were built.
struct ReconcilePlan {
  // Also names the database read of reconcile_snapshot as its correlation, which ties that read to
  // the manifest.
  std::string manifest_key;
  std::vector<PlannedArtifact> entries;
  std::vector<InstalledArtifactState> retired;
  file_access::EnterpriseFileAccessPolicySet policies;
};

std::expected<void, std::string> safe_path_component(std::string_view text, std::string_view label);
std::expected<void, std::string> require_relative_path(std::string_view path);
bool same_local_path(const std::filesystem::path& a, const std::filesystem::path& b);

// "process-version-v2-m{version}-{sha256 of the tag, NUL, manifest id}".
std::string manifest_key(const BackendArtifactManifestResponse& manifest);

// The clock is an argument, so one call judges all times against the same instant and can be
// repeated with a fixed one.
std::expected<ReconcilePlan, std::string> build_reconcile_plan(std::string_view enterprise_id,
                                                               const BackendArtifactManifestResponse& manifest,
                                                               const std::vector<InstalledArtifactState>& installed,
                                                               const std::filesystem::path& data_folder,
                                                               std::chrono::system_clock::time_point now);

}  // namespace morvane::enterprise
