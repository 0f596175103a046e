/*
 * Turns one folder into a JSON listing. A named path is resolved and matched against the effective
 * roots, while an absent or blank one falls back to the files root; both then pass the same
 * authorization, which yields the pins the folder is opened through. Entries come from that
 * descriptor, and each is filtered on its own before it is shown. The policy guard is taken first
 * and stays in scope until the function returns.
 */
#include "file_access/local_files/list_local_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "file_access/detail/access_decision.hpp"
#include "file_access/effective_access_roots.hpp"
#include "file_access/file_policy_lock.hpp"
#include "file_access/detail/local_files/local_entry.hpp"
#include "file_access/local_path_authorization.hpp"
#include "file_access/pinned_open.hpp"
#include "file_access/policy_path.hpp"
#include "utils/text.hpp"

namespace morvane::file_access {

std::expected<nlohmann::json, std::string> list_local_folder(
    const FileAccessContext& context, const std::optional<std::string>& path,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants) {
  auto guard = file_policy_read_lock();
  if (!guard) return std::unexpected(std::move(guard.error()));

  std::string folder;
  const std::string_view trimmed = path ? trim_unicode_whitespace(*path) : std::string_view();
  if (trimmed.empty()) {
    folder = strip_verbatim_prefix(context.files_root);
  } else {
    auto resolved = resolve_existing_folder(trimmed);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    auto roots = load_effective_access_roots(context, temporary_grants);
    if (!roots) return std::unexpected(std::move(roots.error()));
    // Refuses here so that the text names the folder; errors of the authorization below are passed
    // on as they are.
    if (!effective_grant_for_path(*resolved, true, *roots)) {
      return std::unexpected(fmt::format(fmt::runtime(kFolderNotAllowed), *resolved));
    }
    folder = std::move(*resolved);
  }

  auto authorized =
      authorize_local_paths(context, {LocalPathRequest{folder, FileAccessTier::Read, true}}, temporary_grants);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  // O_DIRECTORY makes the open fail on anything that is not a folder.
  auto fd = open_pinned_path(authorized->pins, folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fmt::format(fmt::runtime(kCouldNotList), folder, fd.error()));
  // Loaded for both cases, since the set above exists only for a named path.
  auto roots = load_effective_access_roots(context, temporary_grants);
  if (!roots) {
    ::close(*fd);
    return std::unexpected(std::move(roots.error()));
  }

  nlohmann::json items = nlohmann::json::array();
  std::size_t pulled = 0;
  for_each_folder_entry(*fd, folder, [&](const FolderEntry& entry) {
    // Counted before the filter, so hidden entries use up the limit too: 500 pulled with 480
    // hidden gives 20 items.
    ++pulled;
    if (!entry) {
      items.push_back({{"ok", false}, {"error", entry.error()}});
    } else if (auto source = visible_entry_source(context, temporary_grants, *roots, *entry)) {
      items.push_back(local_entry_json(*entry, *source));
    }
    return pulled < kListMaxEntries;
  });
  return nlohmann::json{{"folder", folder}, {"items", std::move(items)}, {"maxEntries", kListMaxEntries}};
}

}  // namespace morvane::file_access
