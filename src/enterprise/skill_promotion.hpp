#pragma once

// Promoting an enterprise skill from its staged payload into the skills
// folder. Before any folder moves, a marker in the revision folder records
// the target and whether a folder stood there; the folder moved aside waits
// as "previous-skill" beside it. A failed sync rolls its promotions back; a
// sync cut off by the end of the process is settled from the markers at the
// next start.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::enterprise {

inline constexpr const char* kPromotionMarkerFile = "skill-promotion.json";
inline constexpr const char* kPreviousSkillFolder = "previous-skill";

inline constexpr const char* kSkillInstallNoParent = "Enterprise skill install folder has no parent directory.";
inline constexpr const char* kSkillAppeared = "Cannot install enterprise skill because '{}' appeared during synchronization.";
inline constexpr const char* kSkillNotMovedAside = "Failed to move current enterprise skill '{}' to rollback storage '{}': {}";
inline constexpr const char* kSkillPayloadNotPromoted = "Failed to promote enterprise skill payload '{}' to '{}': {}";
inline constexpr const char* kSkillNotRestored = "Failed to restore enterprise skill '{}' from '{}': {}";
inline constexpr const char* kMarkerNotParsed = "Failed to parse '{}': {}";
inline constexpr const char* kMarkerNoTarget = "Skill promotion marker '{}' has no target.";
inline constexpr const char* kMarkerOutsideSkills = "Skill promotion marker '{}' points outside the skills folder.";

struct SkillPromotion {
  std::filesystem::path target;
  std::optional<std::filesystem::path> backup;  // the folder moved aside
};

// Moves the staged payload to `install_folder`. A folder already there is
// moved aside only with `may_replace` (it stood there when the skill was
// staged); one that appeared since fails the promotion.
std::expected<SkillPromotion, std::string> promote_enterprise_skill(const std::filesystem::path& staging_root,
                                                                    std::string_view artifact_id,
                                                                    std::string_view revision,
                                                                    const std::filesystem::path& install_folder,
                                                                    bool may_replace);

// Undoes the promotions, last first: each target goes and its backup comes
// back. Every failure is kept; their texts joined by a blank.
std::expected<void, std::string> rollback_enterprise_skill(const std::vector<SkillPromotion>& promotions);

// Settles every marker below `folder` (a staging folder of an unfinished
// sync): a moved-aside skill comes back, a promoted one without a previous
// folder goes. Stops at the first failure.
std::expected<void, std::string> recover_skill_promotions(const std::filesystem::path& data_folder,
                                                          const std::filesystem::path& folder);

}  // namespace morvane::enterprise
