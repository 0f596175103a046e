#pragma once

// Skill archives: unpacking a ZIP into a folder with every entry checked
// first, and the archive a skill is published as.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "skills/skill_service.hpp"

namespace morvane::skills {

inline constexpr std::uint64_t kSkillArchiveExpansionLimit = 536'870'912;
inline constexpr const char* kSkillArchiveLabel = "Skill archive";

struct SkillArchive {
  std::string id;
  std::string name;
  std::string description;
  std::string archive;
  std::string archive_sha256;
};

// `destination` must exist. Entries written before a failure stay.
std::expected<void, std::string> extract_archive_safely(std::string_view archive,
                                                        const std::filesystem::path& destination,
                                                        std::string_view label, std::uint64_t expansion_limit);

// The skill's files (no names beginning with "."), sorted, as one ZIP with
// SKILL.md at the top; held to the unpacker's entry and size limits.
std::expected<SkillArchive, std::string> build_skill_archive(const SkillService& service, std::string_view id);

}  // namespace morvane::skills
