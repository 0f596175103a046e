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
#include <vector>

namespace morvane::documents {

struct OfficeProcessCall {
  std::vector<std::string> command;                 // the helper, run inside the sandbox
  std::vector<std::filesystem::path> writable;      // bound read-write; the first is the working folder
  std::vector<std::filesystem::path> readable;      // bound read-only, each by its own name
  std::string request;                              // one line on standard input
  std::chrono::milliseconds deadline{120'000};
};

// The helper's answer line; none when it ended or the deadline passed
// without one. An error when the sandbox could not be started.
std::expected<std::optional<std::string>, std::string> run_office_process(const OfficeProcessCall& call);

}  // namespace morvane::documents
