#pragma once

#include <expected>
#include <string>

#include "file_access/enterprise_file_access_policy_storage.hpp"

namespace morvane::file_access {

// Every policy path of the set must be a valid policy path; the first that
// is not refuses the whole set with the policy path text, before anything is
// stored or looked up on disk.
std::expected<void, std::string> check_enterprise_policy_paths(const EnterpriseFileAccessPolicySet& set);

}  // namespace morvane::file_access
