/*
 * Moves and renames files and folders with one shared routine. The four public functions differ
 * only in the Target they fill, the folder flag and the operation name; relocate resolves the
 * source, works out the destination, collects every path that needs permission, and performs a
 * single rename through the pins. Nothing is changed on disk by relocate until the whole request
 * list has been authorized.
 */
#include "file_access/local_files/local_move.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "file_access/detail/file_operation_result.hpp"
#include "file_access/file_policy_lock.hpp"
#include "file_access/detail/local_files/pinned_descendants.hpp"
#include "file_access/local_path_authorization.hpp"
#include "file_access/pinned_outputs.hpp"
#include "file_access/policy_path.hpp"
#include "utils/text.hpp"

namespace morvane::file_access {
namespace {

// The destination of a move (a path) or of a rename (a new name), checked.
struct Target {
  // Exactly one of the two is set: relocate dereferences new_name without a check whenever path is
  // empty.
  std::optional<std::string_view> path;
  std::optional<std::string_view> new_name;
};

// Runs its checks from cheap to wide: the source and destination paths first, then, under the
// policy guard, the subtree and its authorization. An error at any step before the rename returns
// with source and destination as they were.
std::expected<nlohmann::json, std::string> relocate(const FileAccessContext& context, std::string_view source_path,
                                                    const Target& target, bool is_folder, const char* operation,
                                                    const std::vector<TemporaryFileAccessGrant>& temporary_grants) {
  auto source = is_folder ? require_folder_in_whitelisted_path(context, source_path, temporary_grants)
                          : require_file_in_whitelisted_path(context, source_path, temporary_grants);
  if (!source) return std::unexpected(std::move(source.error()));
  // A new name is joined to the resolved source, not to the path as the caller wrote it.
  auto destination = target.path ? normalize_policy_path(*target.path) : validate_new_name(*source, *target.new_name);
  if (!destination) return std::unexpected(std::move(destination.error()));
  auto free = check_new_destination(context, *destination, temporary_grants);
  if (!free) return std::unexpected(std::move(free.error()));
  // The added slash keeps siblings apart: moving /a/b to /a/bc is allowed, to /a/b/c is not. A
  // rename needs no such test, because its destination is built in the source's own parent folder.
  if (is_folder && target.path && (*destination == *source || destination->starts_with(*source + "/"))) {
    return std::unexpected(std::string(kMoveIntoItself));
  }

  auto guard = file_policy_read_lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  std::vector<LocalPathRequest> requests{LocalPathRequest{*source, FileAccessTier::Delete, is_folder},
                                         LocalPathRequest{*destination, FileAccessTier::Write, is_folder}};
  if (is_folder) {
    // Kept apart from the requests because each descendant adds two of them, a write at its new
    // place and a delete at its old one.
    std::vector<LocalPathRequest> descendants;
    auto collected = collect_pinned_descendants(*source, descendants);
    if (!collected) return std::unexpected(std::move(collected.error()));
    for (LocalPathRequest& descendant : descendants) {
      // Swaps the source prefix for the destination: moving /a/b to /c/d, the descendant /a/b/x
      // has its first 4 characters cut, leaving /x, and becomes /c/d/x. This must come before the
      // next push, which moves the descendant's path away.
      requests.push_back(LocalPathRequest{*destination + descendant.path.substr(source->size()), FileAccessTier::Write,
                                          descendant.is_folder});
      requests.push_back(std::move(descendant));
    }
  }
  auto authorized = authorize_local_paths(context, requests, temporary_grants);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  // One rename carries the whole subtree, so the descendants' requests matter for permission only.
  auto renamed = rename_pinned_path(authorized->pins, *source, *destination);
  if (!renamed) return std::unexpected(std::move(renamed.error()));
  return file_operation_result_json(operation, *destination, *source);
}

}  // namespace

std::expected<std::string, std::string> validate_new_name(const std::string& source, std::string_view new_name) {
  const std::string_view name = trim_unicode_whitespace(new_name);
  // A backslash is refused although Linux allows it in names. A leading slash is caught here, so
  // "/b" gets the single-name text while "a/b" gets the separator text below.
  if (name.empty() || name.find('\\') != std::string_view::npos || name.starts_with("/")) {
    return std::unexpected(std::string(kNewNameNotSingle));
  }
  if (name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return std::unexpected(std::string(kNewNameSeparators));
  }
  // The root has no parent folder in which a sibling could stand.
  if (source == "/") return std::unexpected(fmt::format(fmt::runtime(kPathHasNoParent), source));
  // A parent of "/" already ends in the separator: /a renamed to b gives /b, not //b, while /x/a
  // gives /x/b.
  return parent_path_of(source) == "/" ? "/" + std::string(name) : parent_path_of(source) + "/" + std::string(name);
}

std::expected<nlohmann::json, std::string> move_local_file(
    const FileAccessContext& context, std::string_view source, std::string_view destination,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants) {
  // With the folder flag false, relocate collects no descendants and asks for just two
  // permissions, delete on the source and write on the destination.
  return relocate(context, source, Target{destination, std::nullopt}, false, "moved_file", temporary_grants);
}

std::expected<nlohmann::json, std::string> move_local_folder(
    const FileAccessContext& context, std::string_view source, std::string_view destination,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants) {
  return relocate(context, source, Target{destination, std::nullopt}, true, "moved_folder", temporary_grants);
}

std::expected<nlohmann::json, std::string> rename_local_file(
    const FileAccessContext& context, std::string_view path, std::string_view new_name,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants) {
  return relocate(context, path, Target{std::nullopt, new_name}, false, "renamed_file", temporary_grants);
}

std::expected<nlohmann::json, std::string> rename_local_folder(
    const FileAccessContext& context, std::string_view path, std::string_view new_name,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants) {
  return relocate(context, path, Target{std::nullopt, new_name}, true, "renamed_folder", temporary_grants);
}

}  // namespace morvane::file_access
