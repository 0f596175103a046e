#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace morvane::updates {

inline constexpr std::uint64_t kMaxInstallerBytes = 536'870'912;  // 512 MiB
inline constexpr std::uint64_t kMaxPendingBytes = 65'536;
inline constexpr std::string_view kChannel = "stable";
inline constexpr std::string_view kProduct = "morvane-desktop";
// Connecting and the manifest; the installer is bounded by time without bytes.
inline constexpr std::chrono::seconds kRequestTimeout{120};
inline constexpr std::chrono::seconds kDownloadIdleTimeout{300};

inline constexpr std::string_view kUpdateFolderName = "updates";
inline constexpr std::string_view kInstallerName = "setup.exe";
inline constexpr std::string_view kPendingName = "pending.json";

}  // namespace morvane::updates
