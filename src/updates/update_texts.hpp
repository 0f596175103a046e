/*
 * Holds the fixed wording of update failures in one place, so that the policy and signature checks
 * return the same text for the same kind of failure. Texts with {} are format patterns to be
 * filled in first; the others are complete as they stand.
 */
#pragma once

#include <string_view>

namespace morvane::updates {

// Filled with an errno value, or with EINVAL (22) for content that was read but not accepted.
inline constexpr const char* kPolicyUnreadable = "Unable to read update policy ({}).";
inline constexpr std::string_view kUpdatesManaged = "Updates are managed by your organization.";
inline constexpr std::string_view kOperationRunning = "An update operation is already running.";
inline constexpr std::string_view kSizeLimitExceeded = "Update exceeds the size limit.";
inline constexpr std::string_view kInvalidPendingMetadata = "Invalid pending update metadata.";
inline constexpr std::string_view kOtherChannel = "Update belongs to another channel.";
inline constexpr std::string_view kNotNewer = "Update is not newer than this installation.";
inline constexpr std::string_view kUnexpectedProduct = "Unexpected update product or channel.";
inline constexpr std::string_view kDownloadCancelled = "Download cancelled.";
inline constexpr const char* kDownloadStatusFailed = "Download request failed with status: {}";
inline constexpr std::string_view kInstallerNotPrivate = "Staged update installer is not a private regular file.";
inline constexpr std::string_view kNothingStaged = "No update has been downloaded yet.";
inline constexpr std::string_view kDownloadNotHttps = "Update download address must use https.";

// Also covers too few lines, a decoded line of the wrong length and a missing trusted comment
// prefix.
inline constexpr std::string_view kMinisignBadEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kMinisignUnsupported =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kMinisignOtherKey =
    "The signature was created with a different key than the one provided";
// Returned for a legacy signature whose key id did match.
inline constexpr std::string_view kMinisignLegacy = "Unexpected signature algorithm";
// Shared by a mismatch of either signature and by libsodium failing to initialize.
inline constexpr std::string_view kMinisignFailed = "The signature verification failed";

}  // namespace morvane::updates
