#pragma once

// The skills folder ("files/skills" of the data folder, one folder per local
// skill) and the managed skills the enterprise sync installed. Keeps no
// cache: every call reads the folder and the skill rows again.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_handle.hpp"
#include "skills/skill_format.hpp"
#include "skills/skill_records.hpp"

namespace morvane::skills {

// Whether a listing counts each skill's resource files: the person's list
// shows the count, a run's turns have no use for it and would walk every
// skill's folder at each turn.
enum class ResourceCount { counted, skipped };

struct SkillService {
  std::filesystem::path root;  // canonical when it could be made so
  db::DbHandle db;

  // Catalogue.
  std::expected<std::map<std::string, SkillManifest>, std::string> scan_skills() const;
  std::expected<std::vector<SkillSummary>, std::string> list_skills(
      ResourceCount resources = ResourceCount::counted) const;
  std::expected<SkillRecord, std::string> get_skill(std::string_view id) const;
  std::expected<SkillManifest, std::string> require_skill(std::string_view id) const;
  std::expected<std::filesystem::path, std::string> require_local_skill(std::string_view id) const;
  std::expected<SkillRecord, std::string> find_skill_by_name(std::string_view name) const;

  // Editing.
  std::expected<SkillRecord, std::string> save_skill(const SkillUpsert& input) const;
  std::expected<SkillRecord, std::string> fork_skill(std::string_view id) const;
  std::expected<void, std::string> delete_skill(std::string_view id) const;
  std::expected<SkillSummary, std::string> set_skill_enabled(const SkillEnabledInput& input) const;
  std::expected<void, std::string> move_skill_settings(const std::string& old_id, const std::string& new_id) const;

  // Resources.
  std::expected<std::vector<SkillResourceEntry>, std::string> list_skill_resources(std::string_view id) const;
  std::expected<SkillResourceText, std::string> read_skill_resource(std::string_view id, std::string_view path) const;
  std::expected<SkillResourceEntry, std::string> write_skill_resource(const SkillResourceWriteInput& input) const;
  std::expected<SkillResourceEntry, std::string> write_skill_resource_binary(
      const SkillResourceBinaryWriteInput& input) const;
  std::expected<void, std::string> delete_skill_resource(const SkillResourceDeleteInput& input) const;
  std::expected<SkillResourceEntry, std::string> rename_skill_resource(const SkillResourceRenameInput& input) const;

  // Installs a downloaded skill archive into `staging`, which must lie in the
  // managed files root (the parent of the skills folder); the skill id.
  std::expected<std::string, std::string> install_enterprise_skill(std::string_view id, std::string_view declared_name,
                                                                   std::string_view archive,
                                                                   const std::filesystem::path& staging) const;
};

// Creates "files/skills" in the data folder.
std::expected<SkillService, std::string> ensure_skills_folder(const std::filesystem::path& data_folder,
                                                             db::DbHandle db);

// Refuses a skill the enterprise manages; one that need not exist passes.
std::expected<void, std::string> ensure_skill_editable(const SkillService& service, std::string_view id);

std::expected<std::string, std::string> allocate_skill_folder(const std::filesystem::path& root,
                                                              std::string_view name);
std::expected<std::string, std::string> plan_skill_folder_rename(const std::filesystem::path& root,
                                                                 std::string_view current_id,
                                                                 std::string_view new_name);

}  // namespace morvane::skills
