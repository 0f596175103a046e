/*
 * Moves a staged skill into its install folder by renames, and can undo this in the same run or
 * after a crash. promote_enterprise_skill writes a marker into the revision folder before it
 * touches anything, moves an existing skill aside as a backup, then moves the payload in.
 * rollback_enterprise_skill undoes a list of finished promotions; recover_skill_promotions
 * searches a staging tree for markers and works out from which folders exist how far each
 * promotion got. Nothing here deletes a marker, so recovery run over a committed promotion would
 * undo it: the staging folder has to be gone or out of reach by then.
 */
#include "enterprise/skill_promotion.hpp"

#include <dirent.h>

#include <cerrno>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "enterprise/detail/staging_files.hpp"
#include "enterprise/staging_folders.hpp"
#include "utils/json/text_reader.hpp"
#include "utils/system_error_text.hpp"
#include "utils/text.hpp"

namespace morvane::enterprise {

namespace fs = std::filesystem;
using detail::EntryKind;
using detail::failed_to;

namespace {

// A marker is two short values; anything larger is not ours.
constexpr std::size_t kMarkerCap = 64 * 1024;
// Revision folders lie two levels below a staging folder.
constexpr int kRecoveryDepth = 8;

// A rename that finds its destination taken can report either code, so both mean that something
// occupies the install folder.
bool is_appeared_error(int error) { return error == EEXIST || error == ENOTEMPTY; }

std::string appeared(const fs::path& install_folder) {
  return fmt::format(fmt::runtime(kSkillAppeared), install_folder.string());
}

// Where the skills of this data folder live, as written and as resolved.
bool is_skills_folder(const fs::path& data_folder, const fs::path& folder) {
  // The written form is compared first, without touching the disk. The resolved form covers a data
  // folder reached through a symbolic link; if resolving fails, the answer is simply no.
  const fs::path skills = (managed_files_folder(data_folder) / "skills").lexically_normal();
  if (folder == skills) return true;
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(skills, ec);
  return !ec && folder == resolved;
}

// After read_marker the target is an absolute, normalized path directly inside the skills folder;
// settle_marker relies on that when it deletes it.
struct Marker {
  fs::path target;
  bool had_previous = false;
};

// Recovery deletes the folder a marker names, so each doubt about the content is an error and not
// a guess.
std::expected<Marker, std::string> read_marker(const fs::path& data_folder, const fs::path& file) {
  auto bytes = detail::read_small_file(file, kMarkerCap);
  if (!bytes) return std::unexpected(failed_to("read skill promotion marker", file, bytes.error()));
  auto value = json::parse_json_text(*bytes);
  if (!value) return std::unexpected(fmt::format(fmt::runtime(kMarkerNotParsed), file.string(), value.error()));
  // For a value that is no object, end() stands in for the search, so one test covers a wrong
  // type, a missing key and a target that is no string.
  const auto target = value->is_object() ? value->find("target") : value->end();
  if (target == value->end() || !target->is_string()) {
    return std::unexpected(fmt::format(fmt::runtime(kMarkerNoTarget), file.string()));
  }
  const auto text = target->get<std::string>();
  const fs::path path = fs::path(text).lexically_normal();
  const std::string name = path.filename().string();
  // The checks run on the normalized path: "skills/../x" becomes a sibling of the skills folder
  // and is refused, "skills/a/b" has the wrong parent, and "skills/a/" has an empty file name.
  if (contains_control_character(text) || !path.is_absolute() || name.empty() || name == "." || name == ".." ||
      !is_skills_folder(data_folder, path.parent_path())) {
    return std::unexpected(fmt::format(fmt::runtime(kMarkerOutsideSkills), file.string()));
  }
  // A missing or non-boolean value reads as false, that is, as a promotion into a free place.
  const auto previous = value->find("had_previous");
  return Marker{path, previous != value->end() && previous->is_boolean() && previous->get<bool>()};
}

std::expected<void, std::string> remove_uncommitted(const fs::path& target) {
  if (auto removed = detail::remove_tree(target); !removed) {
    return std::unexpected(failed_to("remove uncommitted enterprise skill", target, removed.error()));
  }
  return {};
}

// Two cases, by whether a skill was there before. With one, the backup folder tells whether it was
// moved aside; without one, the absence of the payload tells whether the new skill was moved in.
std::expected<void, std::string> settle_marker(const fs::path& data_folder, const fs::path& revision_folder) {
  auto marker = read_marker(data_folder, revision_folder / kPromotionMarkerFile);
  if (!marker) return std::unexpected(std::move(marker.error()));
  if (marker->had_previous) {
    const fs::path backup = revision_folder / kPreviousSkillFolder;
    auto kind = detail::entry_kind(backup);
    if (!kind) return std::unexpected(failed_to("read enterprise recovery entry", backup, kind.error()));
    // Without a backup folder the old skill is not in staging, so the target must not be deleted:
    // it may be the only copy.
    if (*kind != EntryKind::folder) return {};
    // The target goes first because the rename that follows refuses to replace anything.
    if (auto removed = remove_uncommitted(marker->target); !removed) return removed;
    if (auto restored = detail::rename_no_replace(backup, marker->target); !restored) {
      return std::unexpected(fmt::format(fmt::runtime(kSkillNotRestored), marker->target.string(), backup.string(),
                                         system_error_text(restored.error())));
    }
    return {};
  }
  const fs::path payload = revision_folder / kPayloadFolder;
  auto payload_kind = detail::entry_kind(payload);
  if (!payload_kind) return std::unexpected(failed_to("read enterprise recovery entry", payload, payload_kind.error()));
  // The payload is still in staging, so it never reached the target; a folder found there came
  // from elsewhere and is left alone.
  if (*payload_kind != EntryKind::missing) return {};
  // The payload had been moved into place: the skill was never committed.
  auto target_kind = detail::entry_kind(marker->target);
  if (!target_kind) {
    return std::unexpected(failed_to("read enterprise recovery entry", marker->target, target_kind.error()));
  }
  if (*target_kind != EntryKind::folder) return {};
  return remove_uncommitted(marker->target);
}

using DirStream = std::unique_ptr<DIR, int (*)(DIR*)>;

// Walks depth first and stops descending at a folder that holds a marker, so the payload and
// backup inside a revision folder are not searched. The first failure ends the whole walk.
std::expected<void, std::string> recover_folder(const fs::path& data_folder, const fs::path& folder, int depth) {
  auto marker_kind = detail::entry_kind(folder / kPromotionMarkerFile);
  if (!marker_kind) {
    return std::unexpected(failed_to("read enterprise recovery entry", folder / kPromotionMarkerFile, marker_kind.error()));
  }
  if (*marker_kind == EntryKind::other) return settle_marker(data_folder, folder);
  // Counted from 0 at the starting folder: one at depth 8 is still tested for a marker, but its
  // children are not listed.
  if (depth >= kRecoveryDepth) return {};
  DirStream stream(::opendir(folder.c_str()), ::closedir);
  if (!stream) return std::unexpected(failed_to("read enterprise recovery directory", folder, system_error_text(errno)));
  std::vector<fs::path> children;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(failed_to("read enterprise recovery entry", folder, system_error_text(errno)));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path child = folder / std::string(name);
    auto kind = detail::entry_kind(child);
    if (!kind) return std::unexpected(failed_to("read enterprise recovery entry", child, kind.error()));
    if (*kind == EntryKind::folder) children.push_back(child);
  }
  // Closed before descending, so the recursion holds no open stream for each level, and no listing
  // is in progress while recovery renames and deletes.
  stream.reset();
  for (const fs::path& child : children) {
    if (auto recovered = recover_folder(data_folder, child, depth + 1); !recovered) return recovered;
  }
  return {};
}

}  // namespace

// The order of steps is what makes recovery possible: marker, old skill aside, payload in. Stopped
// after any of them, the folders on disk still show settle_marker what to undo.
std::expected<SkillPromotion, std::string> promote_enterprise_skill(const fs::path& staging_root,
                                                                    std::string_view artifact_id,
                                                                    std::string_view revision,
                                                                    const fs::path& install_folder, bool may_replace) {
  auto revision_folder = checked_revision_dir(staging_root, artifact_id, revision);
  if (!revision_folder) return std::unexpected(std::move(revision_folder.error()));
  const fs::path parent = install_folder.parent_path();
  if (parent.empty() || parent == install_folder) return std::unexpected(std::string(kSkillInstallNoParent));
  if (auto created = detail::create_folders(parent); !created) {
    return std::unexpected(failed_to("create enterprise skill install parent", parent, created.error()));
  }
  auto kind = detail::entry_kind(install_folder);
  if (!kind) return std::unexpected(failed_to("read enterprise skill install folder", install_folder, kind.error()));
  // Anything at that place counts as previous, a plain file as well as a folder.
  const bool had_previous = *kind != EntryKind::missing;
  const fs::path marker = *revision_folder / kPromotionMarkerFile;
  const nlohmann::json record = {{"had_previous", had_previous}, {"target", install_folder.string()}};
  // Has to be on disk before the first rename; a crash after an unrecorded move would leave
  // nothing to recover from.
  if (auto written = detail::write_small_file(marker, record.dump()); !written) {
    return std::unexpected(failed_to("write enterprise skill promotion marker", marker, written.error()));
  }
  const fs::path payload = *revision_folder / kPayloadFolder;
  if (!had_previous) {
    if (auto moved = detail::rename_no_replace(payload, install_folder); !moved) {
      // Checked free a moment ago: something else put it there.
      if (is_appeared_error(moved.error())) return std::unexpected(appeared(install_folder));
      return std::unexpected(fmt::format(fmt::runtime(kSkillPayloadNotPromoted), payload.string(),
                                         install_folder.string(), system_error_text(moved.error())));
    }
    return SkillPromotion{install_folder, std::nullopt};
  }
  // The marker stays behind with had_previous set and no backup beside it, a state in which
  // recovery leaves the existing skill alone.
  if (!may_replace) return std::unexpected(appeared(install_folder));
  const fs::path backup = *revision_folder / kPreviousSkillFolder;
  // From here until the payload is moved in, the install folder does not exist; a crash in between
  // is settled by moving the backup back.
  if (auto aside = detail::rename_no_replace(install_folder, backup); !aside) {
    return std::unexpected(fmt::format(fmt::runtime(kSkillNotMovedAside), install_folder.string(), backup.string(),
                                       system_error_text(aside.error())));
  }
  // On failure the old skill is moved back and the result of that is ignored, so the caller sees
  // the first error. If the move back fails too, the backup is still beside the marker for
  // recovery.
  if (auto moved = detail::rename_no_replace(payload, install_folder); !moved) {
    (void)detail::rename_no_replace(backup, install_folder);
    if (is_appeared_error(moved.error())) return std::unexpected(appeared(install_folder));
    return std::unexpected(fmt::format(fmt::runtime(kSkillPayloadNotPromoted), payload.string(),
                                       install_folder.string(), system_error_text(moved.error())));
  }
  return SkillPromotion{install_folder, backup};
}

// Goes on after a failure so that one stuck skill does not keep the others from being undone; the
// failures are joined by spaces into one error.
std::expected<void, std::string> rollback_enterprise_skill(const std::vector<SkillPromotion>& promotions) {
  std::string failures;
  auto record = [&](std::string text) {
    if (!failures.empty()) failures += ' ';
    failures += text;
  };
  // Newest first: if two promotions hit the same folder, the second one's backup is the first
  // one's skill, which has to be back in place before the first is undone.
  for (auto it = promotions.rbegin(); it != promotions.rend(); ++it) {
    if (auto removed = detail::remove_tree(it->target); !removed) {
      record(failed_to("remove promoted enterprise skill during rollback", it->target, removed.error()));
      // With the target still in place the backup could not be moved there, so it stays where it
      // is.
      continue;
    }
    // No backup means the place was free before, so removing the new skill is the whole undo.
    if (!it->backup) continue;
    auto kind = detail::entry_kind(*it->backup);
    if (!kind || *kind == EntryKind::missing) continue;
    if (auto restored = detail::rename_no_replace(*it->backup, it->target); !restored) {
      record(fmt::format(fmt::runtime(kSkillNotRestored), it->target.string(), it->backup->string(),
                         system_error_text(restored.error())));
    }
  }
  if (!failures.empty()) return std::unexpected(std::move(failures));
  return {};
}

std::expected<void, std::string> recover_skill_promotions(const fs::path& data_folder, const fs::path& folder) {
  return recover_folder(data_folder, folder, 0);
}

}  // namespace morvane::enterprise
