/*
 * Checks the paths of an enterprise policy set in order and stops at the first invalid one.
 */
#include "file_access/detail/enterprise_policy_paths.hpp"

#include "file_access/policy_path.hpp"

namespace morvane::file_access {

std::expected<void, std::string> check_enterprise_policy_paths(const EnterpriseFileAccessPolicySet& set) {
  // A set without a policy list has nothing to check and passes.
  if (!set.policies) return {};
  for (const EnterpriseFileAccessPolicy& policy : *set.policies) {
    if (auto valid = validate_policy_path(policy.path); !valid) return std::unexpected(std::move(valid.error()));
  }
  return {};
}

}  // namespace morvane::file_access
