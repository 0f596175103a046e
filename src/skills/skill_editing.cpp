/*
 * Creates, changes, forks, deletes and switches skills, which are kept as folders holding a
 * SKILL.md, with settings rows in the database. The folder name doubles as the skill id, so a new
 * name can mean a folder rename and a move of the settings row. Text to be saved is composed
 * first, read back by the same parser that reads the file, and then written. Failures come back as
 * text in std::expected, and a saved or forked skill is read again through get_skill.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "skills/skill_service.hpp"
#include "skills/skill_storage.hpp"
#include "skills/skill_texts.hpp"
#include "utils/scoped_fd.hpp"
#include "utils/time.hpp"
#include "utils/utf8.hpp"

namespace morvane::skills {
namespace {

namespace fs = std::filesystem;

// The system's text on failure. A link in the file's place is not followed.
std::expected<void, std::string> write_text(const fs::path& path, std::string_view text) {
  // O_TRUNC empties an existing file first, so a shorter text leaves no tail of the old one.
  // O_NOFOLLOW looks at the last part of the path only; save_skill checks the folders above it
  // with resolve_contained_path.
  const ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return std::unexpected(std::string(std::strerror(errno)));
  // A write may take only part of the text: of 10 bytes with 4 taken, the next call starts at the
  // fifth. Only EINTR is tried again.
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string(std::strerror(errno)));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// An id without a settings row passes, so this does not prove that the skill exists; save_skill
// and delete_skill look that up separately.
std::expected<void, std::string> ensure_skill_editable(const SkillService& service, std::string_view id) {
  auto metadata = list_skill_metadata(service.db);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  auto it = metadata->find(std::string(id));
  if (it != metadata->end() && it->second.managed_by == kManagedByEnterprise) {
    return std::unexpected(std::string(kReadOnlyManaged));
  }
  return {};
}

// Tries the plain slug, then the numbers 1 to 999: "My Skill" gives "my-skill", then "my-skill-1"
// if that is taken. It only finds a free name and creates nothing, so the caller has to make the
// folder.
std::expected<std::string, std::string> allocate_skill_folder(const fs::path& root, std::string_view name) {
  std::string base = slugify_skill_name(name);
  if (base.empty()) base = "skill";
  for (int n = 0; n <= 999; ++n) {
    std::string candidate = n == 0 ? base : fmt::format("{}-{}", base, n);
    if (!path_exists(root / candidate)) return candidate;
  }
  return std::unexpected(std::string(kNoFreeFolder));
}

std::expected<std::string, std::string> plan_skill_folder_rename(const fs::path& root, std::string_view current_id,
                                                                 std::string_view new_name) {
  std::string target = slugify_skill_name(new_name);
  // A slug is its own slug, so only an empty one fails here; there is no fallback name as in
  // allocate_skill_folder.
  if (auto safe = validate_skill_id(target); !safe) return std::unexpected(std::move(safe.error()));
  // Comes before the test below, since the skill's own folder exists and would count as taken.
  if (target == current_id) return std::string(current_id);
  if (path_exists(root / target)) {
    return std::unexpected(fmt::format(fmt::runtime(kRenameTargetExists), new_name, target));
  }
  return target;
}

std::expected<void, std::string> SkillService::move_skill_settings(const std::string& old_id,
                                                                   const std::string& new_id) const {
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  return move_skill_settings_row(db, old_id, new_id, *now);
}

std::expected<SkillRecord, std::string> SkillService::save_skill(const SkillUpsert& input) const {
  // A body over the limit on its own is refused before it is copied and read.
  if (input.body.size() > kMaxSkillMdBytes) return std::unexpected(std::string(kSkillMdTooLarge));
  // Raw YAML wins over the separate name and description. Where neither is given, blank values are
  // rendered and refused by the checks below.
  const std::string front = input.metadata_yaml
                                ? *input.metadata_yaml
                                : render_skill_front_matter(input.name.value_or(""), input.description.value_or(""));
  // Reading the text back puts both sources under one set of rules, and the name found here, not
  // input.name, decides the folder.
  auto parsed = parse_skill_front_matter(fmt::format("---\n{}\n---\n{}", trim_text(front), input.body));
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const std::string name(parsed->name ? trim_text(*parsed->name) : "");
  if (name.empty()) return std::unexpected(std::string(kNameRequired));
  if (!parsed->description || trim_text(*parsed->description).empty()) {
    return std::unexpected(std::string(kDescriptionRequired));
  }
  // Counted in characters, not bytes. read_skill_manifest notes names over 64, so one of 100 is
  // saved but gets a diagnostic.
  if (count_scalars(name) > 128) return std::unexpected(std::string(kNameTooLong));
  const std::string text = compose_skill_md(front, input.body);
  if (text.size() > kMaxSkillMdBytes) return std::unexpected(std::string(kSkillMdTooLarge));

  std::string folder_name;
  fs::path current;
  if (!input.id) {
    auto allocated = allocate_skill_folder(root, name);
    if (!allocated) return std::unexpected(std::move(allocated.error()));
    folder_name = std::move(*allocated);
    current = root / folder_name;
    // Has to precede create_directories, or a folder could be made outside the root before the
    // refusal.
    if (auto inside = resolve_contained_path(root, current); !inside) return std::unexpected(std::move(inside.error()));
    std::error_code ec;
    fs::create_directories(current, ec);
    if (ec) return std::unexpected(ec.message());
  } else {
    if (auto editable = ensure_skill_editable(*this, *input.id); !editable) {
      return std::unexpected(std::move(editable.error()));
    }
    auto manifest = require_skill(*input.id);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    auto planned = plan_skill_folder_rename(root, *input.id, name);
    if (!planned) return std::unexpected(std::move(planned.error()));
    folder_name = std::move(*planned);
    if (!manifest->path.has_parent_path()) return std::unexpected(std::string(kSkillPathNoParent));
    current = manifest->path.parent_path();
    // The folder and its SKILL.md stay inside the skills folder, links included.
    if (auto inside = resolve_contained_path(root, current / "SKILL.md"); !inside)
      return std::unexpected(std::move(inside.error()));
    // The hash stands for the file as the caller last saw it; the save is refused if the file has
    // changed since.
    if (input.expected_sha256) {
      if (auto same = check_expected_sha256(current / "SKILL.md", *input.expected_sha256); !same) {
        return std::unexpected(std::move(same.error()));
      }
    }
  }

  const fs::path skill_md = current / "SKILL.md";
  // Parses the new text instead of the file, so text the reader would reject does not replace the
  // old content.
  if (auto checked = read_skill_manifest(folder_name, skill_md, text); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto written = write_text(skill_md, text); !written) {
    return std::unexpected(fmt::format(fmt::runtime(kWriteSkillFileFailed), skill_md.string(), written.error()));
  }
  if (input.id) {
    const fs::path target = root / folder_name;
    if (target != current) {
      if (path_exists(target)) return std::unexpected(fmt::format(fmt::runtime(kFolderExists), name));
      std::error_code ec;
      fs::rename(current, target, ec);
      if (ec) {
        return std::unexpected(
            fmt::format(fmt::runtime(kRenameFolderFailed), current.string(), target.string(), ec.message()));
      }
      // The row is keyed by id, so it moves before set_skill_enabled stores the flag under the new
      // one.
      if (auto moved = move_skill_settings(*input.id, folder_name); !moved) {
        return std::unexpected(std::move(moved.error()));
      }
    }
  }
  if (auto flag = set_skill_enabled({.id = folder_name, .enabled = input.enabled}); !flag) {
    return std::unexpected(std::move(flag.error()));
  }
  return get_skill(folder_name);
}

std::expected<SkillRecord, std::string> SkillService::fork_skill(std::string_view id) const {
  auto source = require_skill(id);
  if (!source) return std::unexpected(std::move(source.error()));
  // A blocked manifest from oversized_manifest has no body, so a fork of it would lose the
  // instructions.
  if (source->blocked) return std::unexpected(*source->blocked);
  if (!source->path.has_parent_path()) return std::unexpected(std::string(kSkillPathNoParent));
  const std::string name = fmt::format(fmt::runtime(kForkName), source->name);
  auto folder_name = allocate_skill_folder(root, name);
  if (!folder_name) return std::unexpected(std::move(folder_name.error()));
  const fs::path folder = root / *folder_name;
  // Brings the source's SKILL.md along too; write_text replaces it afterwards, so the two steps
  // cannot be swapped.
  if (auto copied = copy_skill_folder(source->path.parent_path(), folder); !copied) {
    return std::unexpected(std::move(copied.error()));
  }
  const std::string body = trim_text(source->body).empty() ? std::string(kForkBlankBody) : source->body;
  const std::string text = compose_skill_md(render_skill_front_matter(name, source->description), body);
  if (auto written = write_text(folder / "SKILL.md", text); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return get_skill(*folder_name);
}

std::expected<void, std::string> SkillService::delete_skill(std::string_view id) const {
  if (auto editable = ensure_skill_editable(*this, id); !editable) return editable;
  auto folder = require_local_skill(id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::error_code ec;
  // Links inside are removed themselves, not what they point to. The settings row goes last and
  // stays if the folder cannot be removed.
  fs::remove_all(*folder, ec);
  if (ec) return std::unexpected(fmt::format(fmt::runtime(kDeleteFolderFailed), folder->string(), ec.message()));
  return delete_skill_settings_row(db, std::string(id));
}

std::expected<SkillSummary, std::string> SkillService::set_skill_enabled(const SkillEnabledInput& input) const {
  if (auto found = require_skill(input.id); !found) return std::unexpected(std::move(found.error()));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  if (auto stored = set_skill_enabled_row(db, input.id, input.enabled, *now); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  auto listed = list_skills();
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (auto& summary : *listed) {
    if (summary.id == input.id) return std::move(summary);
  }
  return std::unexpected(std::string(kNotFoundAfterUpdate));
}

}  // namespace morvane::skills
