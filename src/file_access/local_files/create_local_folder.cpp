/*
 * Creates a new folder at an authorized path and reports it as JSON. The destination is resolved
 * and must not exist, then Write access is authorized, which yields the pins that the creation
 * works through. Those pins stay alive until the function returns.
 */
#include "file_access/local_files/create_local_folder.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "file_access/detail/file_operation_result.hpp"
#include "file_access/local_files/write_local_file.hpp"
#include "file_access/local_path_authorization.hpp"
#include "file_access/pinned_outputs.hpp"

namespace morvane::file_access {

std::expected<nlohmann::json, std::string> create_local_folder(
    const FileAccessContext& context, std::string_view path, bool create_parents,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants) {
  auto folder = resolve_new_destination(context, path, temporary_grants);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Symbolic links are not followed, so a link whose target is gone still counts as existing.
  if (path_exists_no_follow(*folder)) return std::unexpected(fmt::format(fmt::runtime(kPathAlreadyExists), *folder));
  auto authorized =
      authorize_local_paths(context, {LocalPathRequest{*folder, FileAccessTier::Write, true}}, temporary_grants);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  // Without create_parents, the direct parent must already be there. It is tested through its
  // pinned descriptor, not by name, so the answer concerns the very folder that was pinned; no
  // pin, a failed fstat or a non-folder all count as missing.
  if (!create_parents) {
    const PathPin* parent = pinned_parent(authorized->pins, *folder);
    struct stat status {};
    if (parent == nullptr || ::fstat(parent->fd(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      return std::unexpected(std::string(kParentFolderMissing));
    }
  }
  auto created = create_pinned_folder(authorized->pins, *folder);
  if (!created) return std::unexpected(std::move(created.error()));
  return file_operation_result_json("created_folder", *folder, std::nullopt);
}

}  // namespace morvane::file_access
