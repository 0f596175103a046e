/*
 * Declares the database side of skills: two reads that return everything at once, as a keyed map
 * or a list, and four writes that change one skill per call. Failures come back as a text in
 * std::expected, so a caller has to test the result even where the success value is void.
 * ManagedSkillRow carries two small rules of its own, which id a skill goes by and when it counts
 * as quarantined.
 */
#pragma once

// The skill rows: the enabled flags of `skill_settings` and the skill
// artifacts of `enterprise_artifacts`.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/db_handle.hpp"

namespace morvane::skills {

inline constexpr const char* kOpMetadataList = "skill.metadata.list";
inline constexpr const char* kOpManagedList = "skill.managed.list";
inline constexpr const char* kOpSetEnabled = "skill.settings.set_enabled";
inline constexpr const char* kOpMoveSettings = "skill.settings.move";
inline constexpr const char* kOpDeleteSettings = "skill.settings.delete";
inline constexpr const char* kOpQuarantine = "skill.enterprise_quarantine";

inline constexpr const char* kManagedByEnterprise = "enterprise";
inline constexpr const char* kManagedByPublisher = "enterprise_publisher";

struct SkillMetadata {
  std::optional<std::string> managed_by;
  std::optional<std::string> managed_resource_id;
  std::optional<std::string> revision;
  std::optional<std::string> sync_status;
  std::optional<std::string> last_sync_error;
  // This has three states: unset, false and true. Testing the optional itself asks whether a flag
  // is stored, so a stored false passes that test.
  std::optional<bool> enabled;
};

struct ManagedSkillRow {
  std::string artifact_id;
  std::optional<std::string> local_id;
  std::string folder_path;
  std::string manifest_json;
  std::string status;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> last_error;

  // A quarantined row: its folder stays blocked until a sync clears it.
  bool quarantined() const { return status == "error"; }
  // A present local_id wins even if it is an empty string. With artifact_id "a1" the answer is
  // "a1" until local_id is set to "notes", then it is "notes". The reference points into this row
  // and must not outlive it.
  const std::string& skill_id() const { return local_id ? *local_id : artifact_id; }
};

std::expected<std::map<std::string, SkillMetadata>, std::string> list_skill_metadata(const db::DbHandle& db);
std::expected<std::vector<ManagedSkillRow>, std::string> list_managed_skills(const db::DbHandle& db);
std::expected<void, std::string> set_skill_enabled_row(const db::DbHandle& db, const std::string& skill_id,
                                                       bool enabled, const std::string& now);
// Both ids are plain strings, so passing them in the wrong order still compiles.
std::expected<void, std::string> move_skill_settings_row(const db::DbHandle& db, const std::string& old_id,
                                                         const std::string& new_id, const std::string& now);
std::expected<void, std::string> delete_skill_settings_row(const db::DbHandle& db, const std::string& skill_id);
std::expected<void, std::string> quarantine_managed_skill(const db::DbHandle& db, const std::string& artifact_id,
                                                          const std::string& message);

}  // namespace morvane::skills
