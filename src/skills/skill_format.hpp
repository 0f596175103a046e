#pragma once

// SKILL.md: YAML front matter between two "---" lines, then Markdown; and the
// rules for skill names, ids and resource paths.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::skills {

// SKILL.md is instructions, not data: larger files are refused at save and
// listed with this error, never read whole.
inline constexpr std::uint64_t kMaxSkillMdBytes = 1'048'576;

struct SkillFrontMatter {
  std::string body;
  std::string metadata_yaml;
  std::optional<std::string> name;
  std::optional<std::string> description;
};

// One parsed skill.
struct SkillManifest {
  std::string id;
  std::string name;         // trimmed, never empty
  std::string description;  // trimmed, never empty
  std::string body;
  std::string metadata_yaml;
  std::string content;  // SKILL.md as read or given
  std::filesystem::path path;
  std::vector<std::string> diagnostics;
  // Why the skill is listed but never served (also among the diagnostics).
  std::optional<std::string> blocked;
};

std::expected<SkillFrontMatter, std::string> parse_skill_front_matter(std::string_view text);

// None when the front matter lacks a non-blank name or description.
std::expected<std::optional<SkillManifest>, std::string> read_skill_manifest(
    std::string_view id, const std::filesystem::path& skill_md, std::optional<std::string_view> text = std::nullopt);

std::string yaml_quoted(std::string_view text);
std::string render_skill_front_matter(std::string_view name, std::string_view description);
std::string compose_skill_md(std::string_view front_matter, std::string_view body);

std::string slugify_skill_name(std::string_view text);
std::expected<void, std::string> validate_skill_id(std::string_view id);
std::expected<void, std::string> validate_skill_folder_name(std::string_view name);

// The relative path in "/" form.
std::expected<std::string, std::string> validate_resource_path(std::string_view path);
std::expected<void, std::string> reject_skill_md_edit(std::string_view relative);

// Unicode white space removed at both ends; invalid UTF-8 is left as it is.
std::string_view trim_text(std::string_view text);

}  // namespace morvane::skills
