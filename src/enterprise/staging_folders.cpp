/*
 * Lays out a generation's private staging tree and moves content through it: a fresh root, a
 * folder with a descriptor for each revision, then the rename of a payload to its final place. The
 * path builders only join names; the functions that write into or move out of a revision's folder
 * take its path from checked_revision_dir. Errors come back as text and completed steps are not
 * undone here, so the caller decides what to roll back and when the root may go.
 */
#include "enterprise/staging_folders.hpp"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "enterprise/detail/staging_files.hpp"
#include "utils/digest.hpp"
#include "utils/system_error_text.hpp"
#include "utils/text.hpp"

namespace morvane::enterprise {

namespace fs = std::filesystem;
using detail::EntryKind;
using detail::failed_to;

namespace {

// One plain folder name: no separator, no "." or "..", no control character.
bool is_plain_folder_name(std::string_view name) {
  // Joining an absolute name such as "/x" would replace the folder it is joined to, and an empty
  // name would stand for that folder itself, so both are refused along with the dots.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !contains_control_character(name);
}

}  // namespace

fs::path managed_files_folder(const fs::path& data_folder) { return data_folder / "files"; }

fs::path enterprise_staging_folder(const fs::path& data_folder) {
  return managed_files_folder(data_folder) / "enterprise" / "staging";
}

// The id is joined as given, so one that has not been checked goes through checked_revision_dir
// instead.
fs::path staged_revision_dir(const fs::path& staging_root, std::string_view artifact_id, std::string_view revision) {
  return staging_root / fs::path(std::string(artifact_id)) / content_name_with_digest(revision);
}

fs::path staged_payload_path(const fs::path& staging_root, std::string_view artifact_id, std::string_view revision) {
  return staged_revision_dir(staging_root, artifact_id, revision) / kPayloadFolder;
}

std::expected<fs::path, std::string> checked_revision_dir(const fs::path& staging_root, std::string_view artifact_id,
                                                          std::string_view revision) {
  // The id comes from the manifest: it must not lead out of the staging root.
  if (!is_plain_folder_name(artifact_id)) {
    // A refused id may hold the very control characters it is refused for, so it is escaped before
    // it enters the message.
    return std::unexpected(fmt::format(fmt::runtime(kArtifactIdNotFolderName), escape_control_characters(artifact_id)));
  }
  return staged_revision_dir(staging_root, artifact_id, revision);
}

std::expected<fs::path, std::string> create_staging_dir(const fs::path& data_folder, std::string_view generation_id) {
  const fs::path root = enterprise_staging_folder(data_folder) / fs::path(std::string(generation_id));
  // The root is only a path so far. The check has to come before remove_tree: with the id ".." the
  // root would be files/enterprise, and all of that folder would be deleted.
  if (!is_plain_folder_name(generation_id)) {
    return std::unexpected(failed_to("create enterprise staging directory", root, system_error_text(EINVAL)));
  }
  // Deletes promotion markers and moved-aside skills along with the rest, so the caller settles
  // them first, as apply_generation does.
  if (auto removed = detail::remove_tree(root); !removed) {
    return std::unexpected(failed_to("remove existing enterprise staging directory", root, removed.error()));
  }
  if (auto created = detail::create_folders(root); !created) {
    return std::unexpected(failed_to("create enterprise staging directory", root, created.error()));
  }
  return root;
}

std::expected<void, std::string> write_artifact_descriptor(const fs::path& staging_root,
                                                           const std::vector<StagedArtifactRevision>& revisions) {
  for (const StagedArtifactRevision& revision : revisions) {
    auto folder = checked_revision_dir(staging_root, revision.artifact_id, revision.revision);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // A kept artifact has had no installer run for it, so its folder may not exist before this
    // call.
    if (auto created = detail::create_folders(*folder); !created) {
      return std::unexpected(failed_to("create enterprise artifact staging directory", *folder, created.error()));
    }
    const fs::path file = *folder / kDescriptorFile;
    if (auto written = detail::write_small_file(file, revision.descriptor_json); !written) {
      return std::unexpected(failed_to("write enterprise artifact descriptor", file, written.error()));
    }
  }
  return {};
}

std::expected<fs::path, std::string> promote_artifact_payload(const fs::path& staging_root,
                                                              std::string_view artifact_id, std::string_view revision,
                                                              const fs::path& target) {
  auto folder = checked_revision_dir(staging_root, artifact_id, revision);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const fs::path payload = *folder / kPayloadFolder;
  // Shared by both ways of finding the target taken: before the rename and during it. The caller
  // gets the target in either case and need not know which copy won.
  auto drop_duplicate = [&]() -> std::expected<fs::path, std::string> {
    if (auto removed = detail::remove_tree(payload); !removed) {
      return std::unexpected(failed_to("remove duplicate staged artifact payload", payload, removed.error()));
    }
    return target;
  };
  auto kind = detail::entry_kind(target);
  if (!kind) return std::unexpected(failed_to("promote enterprise artifact payload", target, kind.error()));
  // Whatever stands at the target counts, a file or a link too, and its content is not compared
  // with the payload.
  if (*kind != EntryKind::missing) return drop_duplicate();
  const fs::path parent = target.parent_path();
  // A bare name like "x" has an empty parent, and "/" is its own parent; neither leaves a folder
  // to create.
  if (parent.empty() || parent == target) return std::unexpected(std::string(kRevisionNoParent));
  if (auto created = detail::create_folders(parent); !created) {
    return std::unexpected(failed_to("create enterprise artifact revision parent", parent, created.error()));
  }
  // The kind read above may be outdated by now, so the rename itself must refuse an existing
  // target.
  if (auto moved = detail::rename_no_replace(payload, target); !moved) {
    // A revision folder that appeared meanwhile is kept, never overwritten.
    if (moved.error() == EEXIST || moved.error() == ENOTEMPTY) return drop_duplicate();
    return std::unexpected(fmt::format(fmt::runtime(kPayloadNotPromoted), payload.string(), target.string(),
                                       system_error_text(moved.error())));
  }
  return target;
}

// Takes markers and backups with it, so promotions must have been rolled back, or be meant to
// stand, before this call.
std::expected<void, std::string> remove_staging_dir(const fs::path& staging_root) {
  if (auto removed = detail::remove_tree(staging_root); !removed) {
    return std::unexpected(failed_to("remove enterprise staging directory", staging_root, removed.error()));
  }
  return {};
}

std::expected<std::string, std::string> ensure_managed_files_root(const fs::path& staging_root,
                                                                  const fs::path& data_folder) {
  const fs::path root = managed_files_folder(data_folder).lexically_normal();
  // Compared as text, without reading the disk. With data folder /d, the root
  // /d/files/enterprise/staging/g gives "enterprise/staging/g", while /d/other gives "../other"
  // and is refused. The files folder itself gives "." and is refused too. The empty check must
  // come first, as an empty path has no first element to read.
  const fs::path relative = staging_root.lexically_normal().lexically_relative(root);
  if (relative.empty() || relative == "." || *relative.begin() == "..") {
    return std::unexpected(std::string(kStagingEscaped));
  }
  return relative.generic_string();
}

}  // namespace morvane::enterprise
