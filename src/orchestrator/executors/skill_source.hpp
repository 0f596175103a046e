#pragma once

// The skills a run can see, as the skill reading and search executors reach
// them: exactly the skills the skill service lists.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skills/skill_service.hpp"

namespace morvane::orchestrator {

struct SkillSummary {
  std::string id;  // the name of its folder
  std::string name;
  std::string description;
  std::string skill_file;
  std::string skill_folder;
  std::vector<std::string> diagnostics;
  std::optional<std::string> managed_by;
  std::string content_digest;  // sha256 hex of SKILL.md
  bool enabled = true;
  bool managed = false;
};

struct SkillRecord {
  std::string id;
  std::string name;
  std::string description;
  std::string skill_dir;
  std::vector<std::string> resources;  // relative to the skill folder
  std::string content;                 // the whole SKILL.md
};

class SkillSource {
 public:
  virtual ~SkillSource() = default;
  // Sorted by name, bytewise.
  virtual std::expected<std::vector<SkillSummary>, std::string> list_skills() const = 0;
  virtual std::expected<SkillRecord, std::string> get_skill(std::string_view id) const = 0;
  virtual std::expected<SkillRecord, std::string> find_skill_by_name(std::string_view name) const = 0;
};

inline constexpr std::size_t max_skill_resources = 500;

// The skill service's catalogue, enabled flags and managed checks included.
std::shared_ptr<const SkillSource> service_skill_source(skills::SkillService service);

}  // namespace morvane::orchestrator
