#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace morvane::updates {

// The machine policy file an organization installs.
inline constexpr const char* kPolicyFile = "/etc/morvane/policies.json";

// Whether the organization manages updates: "DisableAppUpdates" of the JSON
// object in `file`, an integer 0 to 4294967295 (non-zero: managed). No file
// or no key: not managed. Another value or a file that is no JSON object
// fails with "Unable to read update policy (22)."; an unreadable file with
// its errno in place of 22.
std::expected<bool, std::string> update_policy_disabled(const std::filesystem::path& file);

// The policy file in use: kPolicyFile, or in test builds the one named by
// MORVANE_TEST_POLICY_FILE.
std::filesystem::path policy_file();

}  // namespace morvane::updates
