#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "db/db_handle.hpp"
#include "file_access/file_access_tier.hpp"

namespace morvane::file_access {

inline constexpr const char* kEnterpriseSkillReadOnly = "Enterprise-managed skills are read-only in desktop.";
inline constexpr const char* kOpSkillManagedCheck = "workspace.skill_managed_check";

// Whether the skill kept in that folder of files/skills was installed from the
// organization (one this desktop published stays editable).
std::expected<bool, std::string> is_enterprise_managed_skill(const db::DbHandle& db, std::string_view skill_id);

// Refuses a write or delete of `path` (normalized) that would change an
// enterprise-managed skill below `files_root`: inside its folder, or a
// delete of a folder that holds it. Every other change passes; reads are
// never refused here.
std::expected<void, std::string> ensure_skills_editable(const db::DbHandle& db, const std::string& files_root,
                                                        const std::string& path, FileAccessTier tier);

}  // namespace morvane::file_access
