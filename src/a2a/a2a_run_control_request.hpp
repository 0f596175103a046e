#pragma once

// A remote agent's "pelko.run_control" request inside an input-required
// task's status message, read into the record that waits in an approval.

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "records/a2a_run_control.hpp"

namespace morvane::a2a {

inline constexpr const char* kRunControlType = "pelko.run_control";
inline constexpr const char* kRunControlVersion = "1";
inline constexpr const char* kRunControlMultiple =
    "A2A run-control protocol error: status message contains multiple pelko.run_control parts";
inline constexpr const char* kRunControlBadVersion =
    "A2A run-control protocol error: unsupported pelko.run_control version '{}'";
inline constexpr const char* kRunControlNoApprovalId =
    "A2A run-control protocol error: approve requires a non-empty approvalId";
inline constexpr const char* kRunControlBadAction = "A2A run-control protocol error: unsupported actionRequired '{}'";
inline constexpr const char* kRunControlNoTaskId = "A2A run-control protocol error: remote taskId is missing";
inline constexpr const char* kRunControlNoContextId = "A2A run-control protocol error: remote contextId is missing";

// None when the task's status message carries no run-control part.
std::expected<std::optional<records::A2aRunControlRequest>, std::string> parse_run_control_part(
    const nlohmann::json& task);

}  // namespace morvane::a2a
