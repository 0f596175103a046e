#pragma once

#include <expected>
#include <string>

#include "workspace/message_attachment_service.hpp"
#include "workspace/workspace_logical_path.hpp"

namespace morvane::workspace {

inline constexpr const char* kEnterpriseSkillReadOnly = "Enterprise-managed skills are read-only in desktop.";
inline constexpr const char* kOpSkillManagedCheck = "workspace.skill_managed_check";

// Refuses a change inside the folder of a skill installed from the
// organization (one this desktop published stays editable); every other
// path passes without a read.
std::expected<void, std::string> ensure_managed_path_editable(const MessageAttachmentService& service,
                                                              const ResolvedWorkspacePath& resolved);

}  // namespace morvane::workspace
