/*
 * Refuses changes to enterprise-managed skills, going by the enterprise_artifacts table. A path
 * below files_root + "/skills" is cut down to its skill folder name and looked up, while deleting
 * the skills folder or one above it asks for any managed skill at all. A failed query comes back
 * as an error, so the change is refused when the database gives no answer.
 */
#include "file_access/managed_skills.hpp"

#include <optional>

#include "db/connection.hpp"
#include "db/db_facade.hpp"

namespace morvane::file_access {
namespace {

// One managed skill whose folder name is `skill_id`, or any when none is given.
std::expected<bool, std::string> managed_skill_exists(const db::DbHandle& db, std::optional<std::string> skill_id) {
  auto found = db::db_read(db, kOpSkillManagedCheck, skill_id.value_or("any"), [&](db::Transaction& tx) {
    if (skill_id) {
      return tx.query_optional(
          "SELECT 1 FROM enterprise_artifacts WHERE kind='skill' AND local_id=?1 AND status<>'published' LIMIT 1",
          [](const db::Statement& row) { return row.column_int64(0); }, *skill_id);
    }
    return tx.query_optional(
        "SELECT 1 FROM enterprise_artifacts WHERE kind='skill' AND local_id IS NOT NULL AND status<>'published' "
        "LIMIT 1",
        [](const db::Statement& row) { return row.column_int64(0); });
  });
  if (!found) return std::unexpected(found.error());
  return found->has_value();
}

}  // namespace

std::expected<bool, std::string> is_enterprise_managed_skill(const db::DbHandle& db, std::string_view skill_id) {
  return managed_skill_exists(db, std::string(skill_id));
}

std::expected<void, std::string> ensure_skills_editable(const db::DbHandle& db, const std::string& files_root,
                                                        const std::string& path, FileAccessTier tier) {
  if (tier == FileAccessTier::Read || files_root.empty()) return {};
  const std::string skills = files_root + "/skills";
  std::expected<bool, std::string> managed = false;
  if (path.starts_with(skills + "/")) {
    // With the root "/f", "/f/skills/abc/run.py" leaves "abc/run.py" and the id "abc"; for
    // "/f/skills/abc" find returns npos and substr keeps all of "abc".
    const std::string_view rest = std::string_view(path).substr(skills.size() + 1);
    managed = is_enterprise_managed_skill(db, rest.substr(0, rest.find('/')));
  } else if (tier == FileAccessTier::Delete && (path == skills || skills.starts_with(path + "/") || path == "/")) {
    // "/" has its own test above because "/" + "/" is "//", which no normalized skills path starts
    // with.
    managed = managed_skill_exists(db, std::nullopt);
  }
  if (!managed) return std::unexpected(managed.error());
  if (*managed) return std::unexpected(std::string(kEnterpriseSkillReadOnly));
  return {};
}

}  // namespace morvane::file_access
