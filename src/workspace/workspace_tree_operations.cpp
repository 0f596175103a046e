/*
 * Creates, deletes, moves and renames entries of a workspace tree that callers name by logical
 * paths. Each operation first resolves its paths, which also refuses managed folders that may not
 * be edited, then looks at what stands on the disk, and only then hands the change to a local file
 * function. The first step that fails ends the operation, and its text becomes the error.
 */
#include "workspace/workspace_tree_operations.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>

#include "file_access/local_files/create_local_folder.hpp"
#include "file_access/local_files/local_delete.hpp"
#include "file_access/local_files/local_move.hpp"
#include "file_access/local_path_authorization.hpp"
#include "file_access/pinned_paths.hpp"
#include "file_access/policy_path.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"
#include "workspace/enterprise_skill_guard.hpp"

namespace morvane::workspace {

namespace fa = file_access;
namespace fs = std::filesystem;
using Error = std::unexpected<std::string>;

namespace {

// The path as text without its verbatim prefix, the form handed to the local file functions.
std::string shown(const ResolvedWorkspacePath& resolved) { return fa::strip_verbatim_prefix(resolved.absolute_path); }

// What stands at the path itself, links not followed.
struct stat no_follow_status(const fs::path& path, bool& found) {
  // Zeroed, so a failed lstat yields zero fields and not indeterminate ones; callers must go by
  // `found`.
  struct stat status {};
  found = ::lstat(path.c_str(), &status) == 0;
  return status;
}

// A symbolic link to a folder is no folder here, since lstat describes the link itself; a missing
// path gives false too.
bool is_folder(const fs::path& path) {
  bool found = false;
  const struct stat status = no_follow_status(path, found);
  return found && S_ISDIR(status.st_mode);
}

// Every operation here changes the tree, so a managed skill folder is refused.
std::expected<ResolvedWorkspacePath, std::string> resolve(const MessageAttachmentService& service,
                                                          const WorkspaceRunIds& run, std::string_view path) {
  auto resolved = resolve_workspace_logical_path(service.files_root, run, path);
  if (!resolved) return resolved;
  if (auto editable = ensure_managed_path_editable(service, *resolved); !editable) return Error(editable.error());
  return resolved;
}

}  // namespace

std::expected<nlohmann::json, std::string> create_workspace_folder(const MessageAttachmentService& service,
                                                                   const WorkspaceRunIds& run, std::string_view path,
                                                                   bool create_parents) {
  auto resolved = resolve(service, run, path);
  if (!resolved) return Error(resolved.error());
  auto normalized = fa::normalize_policy_path(resolved->absolute_path.string());
  if (!normalized) return Error(normalized.error());
  // Authorization comes before the existence test, so a refused path answers with the refusal and
  // does not tell whether something stands there.
  auto authorization =
      fa::authorize_local_paths(service.file_access, {{*normalized, fa::FileAccessTier::Write, true}}, {});
  if (!authorization) return Error(authorization.error());
  if (fa::path_exists_no_follow(*normalized)) {
    return Error(fmt::format(fmt::runtime(kWorkspaceFolderExists), resolved->logical_path));
  }
  if (auto made = fa::create_local_folder(service.file_access, shown(*resolved), create_parents, {}); !made) {
    return Error(made.error());
  }
  return nlohmann::json{{"ok", true},
                        {"operation", "created_folder"},
                        {"root", resolved->root_kind},
                        {"logicalPath", resolved->logical_path}};
}

// lstat decides between the folder and the file branch. `recursive` matters to folders only and is
// passed on, so delete_local_folder decides what happens to a folder that is not empty.
std::expected<nlohmann::json, std::string> delete_workspace_path(const MessageAttachmentService& service,
                                                                 const WorkspaceRunIds& run, std::string_view path,
                                                                 bool recursive) {
  auto resolved = resolve(service, run, path);
  if (!resolved) return Error(resolved.error());
  if (is_folder(resolved->absolute_path)) {
    std::error_code ec;
    std::size_t children = 0;
    // Counted before the delete, while there is something to count, and one level deep: a folder
    // with a.txt and sub/b.txt gives 2. The error_code forms report a failed read through `ec`,
    // which ends the loop and is checked after it.
    for (fs::directory_iterator it(resolved->absolute_path, ec), end; !ec && it != end; it.increment(ec)) ++children;
    if (ec) return Error(ec.message());
    if (auto deleted = fa::delete_local_folder(service.file_access, shown(*resolved), recursive, {}); !deleted) {
      return Error(deleted.error());
    }
    return nlohmann::json{{"ok", true},          {"operation", "deleted_folder"},
                          {"root", resolved->root_kind}, {"logicalPath", resolved->logical_path},
                          {"recursive", recursive},      {"childCount", children}};
  }
  bool found = false;
  // Read before the delete, because the answer reports the size the file had.
  const struct stat status = no_follow_status(resolved->absolute_path, found);
  // A symbolic link, socket or device is answered like a missing path and left in place.
  if (!found || !S_ISREG(status.st_mode)) {
    return Error(fmt::format(fmt::runtime(kWorkspacePathNotFound), resolved->logical_path));
  }
  if (auto deleted = fa::delete_local_file(service.file_access, shown(*resolved), {}); !deleted) {
    return Error(deleted.error());
  }
  return nlohmann::json{{"ok", true},
                        {"operation", "deleted_file"},
                        {"root", resolved->root_kind},
                        {"logicalPath", resolved->logical_path},
                        {"size", status.st_size}};
}

// `destination` is the complete new path and not a folder to move into: with an existing "docs",
// moving a.txt to "docs" is refused.
std::expected<nlohmann::json, std::string> move_workspace_path(const MessageAttachmentService& service,
                                                               const WorkspaceRunIds& run, std::string_view path,
                                                               std::string_view destination) {
  auto source = resolve(service, run, path);
  if (!source) return Error(source.error());
  // The target passes the same guard as the source, so nothing is moved into a managed folder that
  // may not be edited.
  auto target = resolve(service, run, destination);
  if (!target) return Error(target.error());
  if (fa::path_exists_no_follow(target->absolute_path.string())) {
    return Error(fmt::format(fmt::runtime(kWorkspaceDestinationExists), target->logical_path));
  }
  const bool folder = is_folder(source->absolute_path);
  if (folder) {
    // Piece by piece: "docs-old" is not inside "docs".
    auto [s, t] = std::ranges::mismatch(source->absolute_path, target->absolute_path);
    // The source ran out of pieces, so the target is the source or lies below it: "docs" against
    // "docs/a" stops at the end of "docs".
    if (s == source->absolute_path.end()) return Error(fa::kMoveIntoItself);
  }
  // A missing source is no folder, so it goes to the file function, whose error becomes the
  // answer.
  auto moved = folder ? fa::move_local_folder(service.file_access, shown(*source), shown(*target), {})
                      : fa::move_local_file(service.file_access, shown(*source), shown(*target), {});
  if (!moved) return Error(moved.error());
  return nlohmann::json{{"ok", true},
                        {"operation", folder ? "moved_folder" : "moved_file"},
                        {"root", target->root_kind},
                        {"logicalPath", target->logical_path},
                        {"previousLogicalPath", source->logical_path}};
}

std::expected<nlohmann::json, std::string> rename_workspace_path(const MessageAttachmentService& service,
                                                                 const WorkspaceRunIds& run, std::string_view path,
                                                                 std::string_view new_name) {
  auto resolved = resolve(service, run, path);
  if (!resolved) return Error(resolved.error());
  if (!check_utf8(new_name)) return Error(kWorkspaceNewNameInvalid);
  const std::string name(trim_unicode_whitespace(new_name));
  // A separator would make the join below reach another folder, which is a move and no rename. So
  // "b/c" is refused, while " b.txt " has become "b.txt" by now.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos ||
      contains_control_character(name)) {
    return Error(kWorkspaceNewNameInvalid);
  }
  if (!resolved->absolute_path.has_parent_path()) return Error(kWorkspacePathNoParent);
  const fs::path renamed = resolved->absolute_path.parent_path() / name;
  // Renaming an entry to the name it already has ends here too, since the entry itself stands at
  // that path.
  if (fa::path_exists_no_follow(renamed.string())) {
    return Error(fmt::format(fmt::runtime(kWorkspaceDestinationExists), name));
  }
  const bool folder = is_folder(resolved->absolute_path);
  auto done = folder ? fa::rename_local_folder(service.file_access, shown(*resolved), name, {})
                     : fa::rename_local_file(service.file_access, shown(*resolved), name, {});
  if (!done) return Error(done.error());
  // What follows the last "/" is replaced by the new name: "docs/a.txt" renamed to "b.txt" is
  // answered as "docs/b.txt".
  const std::string& old_logical = resolved->logical_path;
  return nlohmann::json{{"ok", true},
                        {"operation", folder ? "renamed_folder" : "renamed_file"},
                        {"root", resolved->root_kind},
                        {"logicalPath", fmt::format("{}/{}", old_logical.substr(0, old_logical.rfind('/')), name)},
                        {"previousLogicalPath", old_logical}};
}

}  // namespace morvane::workspace
