/*
 * Serves skills from a root folder in which each direct subfolder with a SKILL.md file is one
 * skill. Listing and lookup both start from a fresh scan of the disk and keep nothing between
 * calls, so edits show up on the next call. The scan reads the file, takes the name and
 * description from its front matter and gathers the other files as resources. Listing then returns
 * the summaries, while a lookup also hands over the content and resource list of the first match.
 */
#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "orchestrator/executors/skill_source.hpp"
#include "utils/sha256.hpp"
#include "utils/text.hpp"

namespace morvane::orchestrator {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSkillNotFoundById = "Skill '{}' was not found in the app skills folder.";

struct FrontMatter {
  std::string name;
  std::string description;
};

// The "name:" and "description:" lines between the leading "---" fences.
FrontMatter read_front_matter(std::string_view content) {
  FrontMatter out;
  std::istringstream in{std::string(content)};
  std::string line;
  // Without an opening fence on the very first line both fields stay empty, and the scan then
  // falls back to the folder's name.
  if (!std::getline(in, line) || trim_unicode_whitespace(line) != "---") return out;
  while (std::getline(in, line)) {
    auto trimmed = trim_unicode_whitespace(line);
    if (trimmed == "---") break;
    // Splits at the first colon, so "description: Use: daily" keeps "Use: daily" as its value.
    auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = trim_unicode_whitespace(trimmed.substr(0, colon));
    std::string value{trim_unicode_whitespace(trimmed.substr(colon + 1))};
    // Removes one matching pair of quotes. The length test keeps a lone quote character from being
    // taken as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // A key that appears twice keeps its last value.
    if (key == "name") out.name = value;
    if (key == "description") out.description = value;
  }
  return out;
}

std::expected<std::string, std::string> read_whole_file(const fs::path& path) {
  // Binary mode leaves line endings as they are on disk, so the digest covers the file's exact
  // bytes.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("Could not read '{}'.", path.string()));
  std::ostringstream body;
  body << in.rdbuf();
  return body.str();
}

// Files below the skill folder other than SKILL.md, sorted, at most 500;
// symbolic links are neither followed nor listed.
std::expected<std::vector<std::string>, std::string> skill_resources(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) return std::unexpected(ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(ec.message());
    if (!fs::is_regular_file(status)) continue;
    auto relative = it->path().lexically_relative(folder).generic_string();
    // The path is relative to the skill folder, so this skips the top-level file alone; a SKILL.md
    // in a subfolder is listed as a resource.
    if (relative == "SKILL.md") continue;
    out.push_back(std::move(relative));
  }
  std::sort(out.begin(), out.end());
  // Cut after sorting, so which files remain depends on their names and not on the order of
  // traversal.
  if (out.size() > max_skill_resources) out.resize(max_skill_resources);
  return out;
}

// The resources keep their own error, so one unreadable folder does not fail the scan: a listing
// shows a count of 0, and a lookup of that skill returns the error.
struct ScannedSkill {
  SkillSummary summary;
  std::string content;
  std::expected<std::vector<std::string>, std::string> resources;
};

class FolderSkillSource final : public SkillSource {
 public:
  explicit FolderSkillSource(fs::path root) : root_(std::move(root)) {}

  std::expected<std::vector<SkillSummary>, std::string> list_skills() const override {
    auto scanned = scan();
    if (!scanned) return std::unexpected(scanned.error());
    std::vector<SkillSummary> out;
    for (auto& skill : *scanned) out.push_back(std::move(skill.summary));
    // Directory order is unspecified, so the summaries are sorted by name before they are
    // returned.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
  }

  std::expected<SkillRecord, std::string> get_skill(std::string_view id) const override {
    return find([&](const SkillSummary& s) { return s.id == id; }, id);
  }

  std::expected<SkillRecord, std::string> find_skill_by_name(std::string_view name) const override {
    return find([&](const SkillSummary& s) { return s.name == name; }, name);
  }

 private:
  std::expected<std::vector<ScannedSkill>, std::string> scan() const {
    std::vector<ScannedSkill> out;
    std::error_code ec;
    // A root that does not exist gives an empty list, not an error.
    if (!fs::exists(root_, ec)) return out;
    // The entry checks below share this error code, but a successful increment clears it, so a
    // folder without SKILL.md does not end the loop. What remains after the loop is an error of
    // the iteration itself.
    for (fs::directory_iterator it(root_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
      const fs::path file = it->path() / "SKILL.md";
      if (!fs::is_regular_file(fs::symlink_status(file, ec))) continue;
      auto content = read_whole_file(file);
      // An unreadable SKILL.md leaves that skill out and the scan goes on.
      if (!content) continue;
      auto front = read_front_matter(*content);
      ScannedSkill skill;
      skill.summary.id = it->path().filename().string();
      // A skill in the folder "pdf-forms" without a "name:" line has "pdf-forms" as both id and
      // name.
      skill.summary.name = front.name.empty() ? skill.summary.id : front.name;
      skill.summary.description = front.description;
      skill.summary.skill_file = file.string();
      skill.summary.skill_folder = it->path().string();
      skill.summary.content_digest = sha256_hex(*content);
      skill.resources = skill_resources(it->path());
      skill.summary.resource_count = skill.resources ? skill.resources->size() : 0;
      // Moved last, after the front matter and the digest have been taken from the content.
      skill.content = std::move(*content);
      out.push_back(std::move(skill));
    }
    if (ec) return std::unexpected(fmt::format("Could not list skills: {}", ec.message()));
    return out;
  }

  template <class Pred>
  std::expected<SkillRecord, std::string> find(Pred pred, std::string_view wanted) const {
    // Scans the whole root even for one skill. If several share a name, the first in directory
    // order is returned.
    auto scanned = scan();
    if (!scanned) return std::unexpected(scanned.error());
    for (auto& skill : *scanned) {
      if (!pred(skill.summary)) continue;
      if (!skill.resources) return std::unexpected(skill.resources.error());
      return SkillRecord{skill.summary.id,           skill.summary.name,          skill.summary.description,
                         skill.summary.skill_folder, std::move(*skill.resources), std::move(skill.content)};
    }
    return std::unexpected(fmt::format(fmt::runtime(kSkillNotFoundById), wanted));
  }

  fs::path root_;
};

}  // namespace

// Nothing is read from the folder at this point; the first listing or lookup does that.
std::shared_ptr<const SkillSource> folder_skill_source(std::filesystem::path root) {
  return std::make_shared<FolderSkillSource>(std::move(root));
}

}  // namespace morvane::orchestrator
