#pragma once

// The release service: its manifest and the installer it names, both over
// https only (redirects included).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/async/cancellation_token.hpp"
#include "utils/semantic_version.hpp"

namespace morvane::updates {

inline constexpr std::string_view kManifestPath = "/releases/desktop/stable/linux-x86_64/manifest.json";
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
inline constexpr std::string_view kManifestUnreadable = "Update manifest is invalid: {}";
inline constexpr std::string_view kManifestStatusFailed = "Update manifest request failed with status: {}";
inline constexpr std::string_view kManifestNoPlatform = "Update manifest has no installer for linux-x86_64.";

// A release newer than the running version.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::string signature;
  std::string url;
  // The manifest's top-level product and channel, when they are texts.
  std::optional<std::string> product;
  std::optional<std::string> channel;
};

// Fetches the manifest at `manifest_url`: nothing when its version is not
// newer than `running`. A cancelled token ends with "Download cancelled.".
std::expected<std::optional<Release>, std::string> check_for_release(const std::string& manifest_url,
                                                                     const SemanticVersion& running,
                                                                     const async::CancellationToken& cancel);

// Progress of a download: bytes so far and the announced length, if any.
using DownloadProgress = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

// Takes each received piece of the installer; a failure ends the download.
using InstallerPieces = std::function<std::expected<void, std::string>(std::string_view piece)>;

// Downloads the installer, handing it on piece by piece as it arrives and
// reporting every piece. Cancels `cancel` itself once more than the size
// limit arrives or is announced. The number of bytes received.
std::expected<std::uint64_t, std::string> download_installer(const std::string& url,
                                                             const async::CancellationToken& cancel,
                                                             const DownloadProgress& progress,
                                                             const InstallerPieces& pieces);

}  // namespace morvane::updates
