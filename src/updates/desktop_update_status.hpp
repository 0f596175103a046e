#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json/record.hpp"

namespace morvane::updates {

// What the page is shown of the update; written, never read back.
struct DesktopUpdateStatus {
  std::string phase;
  std::string current_version;
  std::string channel;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> message;

  bool operator==(const DesktopUpdateStatus&) const = default;
};

inline auto json_record(json::Of<DesktopUpdateStatus>) {
  return json::record<DesktopUpdateStatus>(
      "DesktopUpdateStatus", json::field(&DesktopUpdateStatus::phase, "phase"),
      json::field(&DesktopUpdateStatus::current_version, "currentVersion"),
      json::field(&DesktopUpdateStatus::channel, "channel"), json::field(&DesktopUpdateStatus::version, "version"),
      json::field(&DesktopUpdateStatus::notes, "notes"), json::field(&DesktopUpdateStatus::downloaded, "downloaded"),
      json::field(&DesktopUpdateStatus::total, "total"), json::field(&DesktopUpdateStatus::message, "message"));
}

// The event that carries every published status.
inline constexpr std::string_view kDesktopUpdateEvent = "desktop-update";

// A fresh status of `phase`: channel "stable", nothing downloaded or offered.
DesktopUpdateStatus update_status(std::string_view phase, std::string_view current_version);

}  // namespace morvane::updates
