/*
 * Adapts the skill service to the source interface that runs use. Each call goes to the held
 * service, and its records are moved field by field into the orchestrator's own types; errors pass
 * through unchanged. Nothing is cached here, so each listing asks the service again.
 */
#include "orchestrator/executors/skill_source.hpp"

#include "skills/skills.hpp"

namespace morvane::orchestrator {
namespace {

// The fields are filled by position, so their order must follow the declaration of the target
// type.
SkillRecord record_of(skills::SkillRecord record) {
  return SkillRecord{std::move(record.id),        std::move(record.name),      std::move(record.description),
                     std::move(record.skill_dir), std::move(record.resources), std::move(record.content)};
}

class ServiceSkillSource final : public SkillSource {
 public:
  explicit ServiceSkillSource(skills::SkillService service) : service_(std::move(service)) {}

  std::expected<std::vector<SkillSummary>, std::string> list_skills() const override {
    // The count can be skipped because the summaries built below have no use for it.
    auto listed = service_.list_skills(skills::ResourceCount::skipped);
    if (!listed) return std::unexpected(std::move(listed.error()));
    std::vector<SkillSummary> out;
    out.reserve(listed->size());
    for (auto& skill : *listed) {
      if (skill.blocked) continue;  // listed for the person, never served to a run
      SkillSummary summary;
      // Some fields change name on the way: path becomes skill_file, skill_dir becomes
      // skill_folder and content_sha256 becomes content_digest. Disabled skills are kept with
      // their flag, so a caller has to filter on it.
      summary.id = std::move(skill.id);
      summary.name = std::move(skill.name);
      summary.description = std::move(skill.description);
      summary.skill_file = std::move(skill.path);
      summary.skill_folder = std::move(skill.skill_dir);
      summary.diagnostics = std::move(skill.diagnostics);
      summary.managed_by = std::move(skill.managed_by);
      summary.content_digest = std::move(skill.content_sha256);
      summary.enabled = skill.enabled;
      summary.managed = skill.managed;
      out.push_back(std::move(summary));
    }
    return out;
  }

  std::expected<SkillRecord, std::string> get_skill(std::string_view id) const override {
    auto record = service_.get_skill(id);
    if (!record) return std::unexpected(std::move(record.error()));
    return record_of(std::move(*record));
  }

  std::expected<SkillRecord, std::string> find_skill_by_name(std::string_view name) const override {
    auto record = service_.find_skill_by_name(name);
    if (!record) return std::unexpected(std::move(record.error()));
    return record_of(std::move(*record));
  }

 private:
  skills::SkillService service_;
};

}  // namespace

// The source takes over the service and is shared as const, which is why all its methods are
// const.
std::shared_ptr<const SkillSource> service_skill_source(skills::SkillService service) {
  return std::make_shared<ServiceSkillSource>(std::move(service));
}

}  // namespace morvane::orchestrator
