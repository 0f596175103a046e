#include "workspace/enterprise_skill_guard.hpp"

#include "db/connection.hpp"
#include "db/db_facade.hpp"

namespace morvane::workspace {

std::expected<void, std::string> ensure_managed_path_editable(const MessageAttachmentService& service,
                                                              const ResolvedWorkspacePath& resolved) {
  if (resolved.root_kind != kRootSkills) return {};
  auto managed = db::db_read(service.file_access.db, kOpSkillManagedCheck, resolved.owner_id,
                             [id = resolved.owner_id](db::Transaction& tx) {
                               return tx.query_optional(
                                   "SELECT 1 FROM enterprise_artifacts WHERE kind='skill' AND local_id=?1 "
                                   "AND status<>'published' LIMIT 1",
                                   [](const db::Statement& row) { return row.column_int64(0); }, id);
                             });
  if (!managed) return std::unexpected(managed.error());
  if (managed->has_value()) return std::unexpected(kEnterpriseSkillReadOnly);
  return {};
}

}  // namespace morvane::workspace
