#pragma once

// One Office call's process: the helper in a bubblewrap sandbox without
// network, in its own session and process group, killed with its parent.
// The sandbox holds the system's programs and libraries and only the files
// and folders the call names.
// The whole group is killed when the call ends, answered or not.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/async/cancellation_token.hpp"

namespace morvane::documents {

struct OfficeProcessCall {
  std::vector<std::string> command;                 // the helper, run inside the sandbox
  std::vector<std::filesystem::path> writable;      // bound read-write; the first is the working folder
  std::vector<std::filesystem::path> readable;      // bound read-only, each by its own name
  std::string request;                              // one line on standard input
  std::chrono::milliseconds deadline{120'000};
  // A stopped run's token ends the call at once, its process group killed.
  std::optional<async::CancellationToken> cancel;
};

inline constexpr std::string_view kOfficeCallCancelled = "operation.cancelled: office operation cancelled";

// The helper's answer line; none when it ended or the deadline passed
// without one. An error when the sandbox could not be started or the call
// was cancelled.
std::expected<std::optional<std::string>, std::string> run_office_process(const OfficeProcessCall& call);

}  // namespace morvane::documents
