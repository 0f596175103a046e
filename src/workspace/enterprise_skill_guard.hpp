#pragma once

#include <expected>
#include <string>

#include "file_access/managed_skills.hpp"
#include "workspace/message_attachment_service.hpp"
#include "workspace/workspace_logical_path.hpp"

namespace morvane::workspace {

using file_access::kEnterpriseSkillReadOnly;

// Refuses a change inside the folder of a skill installed from the
// organization (one this desktop published stays editable); every other
// path passes without a read.
std::expected<void, std::string> ensure_managed_path_editable(const MessageAttachmentService& service,
                                                              const ResolvedWorkspacePath& resolved);

}  // namespace morvane::workspace
