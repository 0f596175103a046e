#pragma once

// One observation of a polling trigger's source (a built-in connected tool,
// or an HTTP request answering JSON) reduced to a comparison key and compared
// with the stored one. Blocks its thread for the request: call it from the
// blocking pool. Writes nothing.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "connections/internal_tool_service.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::triggers {

inline constexpr const char* kPollingNeedsSource = "Polling trigger requires a source.";
inline constexpr const char* kUnsupportedPollingSourceType = "Unsupported polling source type '{}'.";
inline constexpr const char* kPollingToolNeedsCapability = "Polling tool source requires capabilityId.";
inline constexpr const char* kHttpPollingNeedsUrl = "HTTP polling source requires url.";
inline constexpr const char* kUnsupportedPollingMethod = "Unsupported polling HTTP method '{}'.";

inline constexpr std::uint64_t kPollingResponseBytes = 16'777'216;
// An unattended source must not hold the scheduler's pass for ever.
inline constexpr std::chrono::milliseconds kPollingConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kPollingTotalTimeout{60'000};

struct PollObservation {
  // Pointer mode: the selected value's compact JSON; hash mode: none.
  std::optional<std::string> cursor_json;
  // Hash mode: SHA-256 of the whole observation's compact JSON; pointer mode: none.
  std::optional<std::string> response_hash;
  // The whole observation, in both modes.
  nlohmann::json value;
  bool changed = false;
};

// `cancel` ends a request under way (the scheduler task's shutdown).
std::expected<PollObservation, std::string> evaluate_polling_source(
    const std::optional<connections::InternalToolService>& tools, const nlohmann::json& config,
    const std::optional<std::string>& stored_cursor_json, const std::optional<std::string>& stored_response_hash,
    const async::CancellationToken* cancel = nullptr);

// The key of one observation and whether it differs from the stored one.
PollObservation detect_poll_change(const nlohmann::json& config, nlohmann::json observed,
                                   const std::optional<std::string>& stored_cursor_json,
                                   const std::optional<std::string>& stored_response_hash);

}  // namespace morvane::triggers
