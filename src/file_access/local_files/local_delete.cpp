/*
 * Deletes a file, or a folder with or without its subtree, and reports the result as JSON. Both
 * functions resolve the path, have it authorized for delete and then remove it through the pins
 * which that authorization returned. For a folder, one request list serves twice: as the set to
 * authorize and, walked backwards, as the order of deletion.
 */
#include "file_access/local_files/local_delete.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "file_access/file_policy_lock.hpp"
#include "file_access/detail/local_files/pinned_descendants.hpp"
#include "file_access/local_path_authorization.hpp"
#include "file_access/pinned_outputs.hpp"
#include "file_access/policy_path.hpp"

namespace morvane::file_access {

std::expected<nlohmann::json, std::string> delete_local_file(
    const FileAccessContext& context, std::string_view path,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants) {
  auto file = require_file_in_whitelisted_path(context, path, temporary_grants);
  if (!file) return std::unexpected(std::move(file.error()));
  auto authorized =
      authorize_local_paths(context, {LocalPathRequest{*file, FileAccessTier::Delete, false}}, temporary_grants);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  // Stays null in the result when the file has no pin or fstat fails; a missing size does not stop
  // the delete.
  nlohmann::json size;
  if (const PathPin* pin = authorized->pins.find(*file)) {
    struct stat status {};
    if (::fstat(pin->fd(), &status) == 0) size = static_cast<std::uint64_t>(status.st_size);
  }
  auto deleted = delete_pinned_path(authorized->pins, *file);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return nlohmann::json{
      {"ok", true}, {"operation", "deleted_file"}, {"path", strip_verbatim_prefix(*file)}, {"size", size}};
}

std::expected<nlohmann::json, std::string> delete_local_folder(
    const FileAccessContext& context, std::string_view path, bool recursive,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants) {
  auto folder = require_folder_in_whitelisted_path(context, path, temporary_grants);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Held from here over collecting, authorizing and deleting.
  auto guard = file_policy_read_lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The folder must stay the first request: that makes it the last one deleted and lets childCount
  // be the list size minus one.
  std::vector<LocalPathRequest> requests{LocalPathRequest{*folder, FileAccessTier::Delete, true}};
  if (recursive) {
    auto collected = collect_pinned_descendants(*folder, requests);
    if (!collected) return std::unexpected(std::move(collected.error()));
  }
  auto authorized = authorize_local_paths(context, requests, temporary_grants);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  // With requests /a, /a/b, /a/b/c the order is c, b, a. The first failure ends the loop, and
  // entries already removed stay removed.
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    auto deleted = delete_pinned_path(authorized->pins, it->path);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
  }
  return nlohmann::json{{"ok", true},
                        {"operation", "deleted_folder"},
                        {"path", strip_verbatim_prefix(*folder)},
                        {"recursive", recursive},
                        {"childCount", requests.size() - 1}};
}

}  // namespace morvane::file_access
