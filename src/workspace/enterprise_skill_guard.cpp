/*
 * Decides whether a resolved workspace path may be changed, looking up the owning skill only for
 * paths under the skills root.
 */
#include "workspace/enterprise_skill_guard.hpp"

namespace morvane::workspace {

std::expected<void, std::string> ensure_managed_path_editable(const MessageAttachmentService& service,
                                                              const ResolvedWorkspacePath& resolved) {
  if (resolved.root_kind != kRootSkills) return {};
  auto managed = file_access::is_enterprise_managed_skill(service.file_access.db, resolved.owner_id);
  // A failed lookup refuses the change too.
  if (!managed) return std::unexpected(managed.error());
  if (*managed) return std::unexpected(kEnterpriseSkillReadOnly);
  return {};
}

}  // namespace morvane::workspace
