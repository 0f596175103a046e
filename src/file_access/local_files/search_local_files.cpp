/*
 * Finds files and folders by name, walking the approved folders through a queue. Approved roots
 * seed the queue, listings add visible subfolders at its back, and the walk ends when the queue is
 * empty or the visit budget or the result cap is used up. Access is worked out again for a folder
 * when its turn comes, and its entries are listed through a pinned descriptor.
 */
#include "file_access/local_files/search_local_files.hpp"

#include <fcntl.h>

#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>
#include <set>

#include "file_access/detail/access_decision.hpp"
#include "file_access/effective_access_roots.hpp"
#include "file_access/file_policy_lock.hpp"
#include "file_access/detail/local_files/local_entry.hpp"
#include "file_access/local_path_authorization.hpp"
#include "file_access/pinned_open.hpp"
#include "file_access/policy_path.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::file_access {

std::expected<nlohmann::json, std::string> search_local_files(
    const FileAccessContext& context, std::string_view query, std::optional<std::uint64_t> max_results,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants, const async::CancellationToken* cancel) {
  auto guard = file_policy_read_lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const std::string needle = ascii_lower(trim_unicode_whitespace(query));
  if (needle.empty()) return std::unexpected(std::string(kSearchNeedsQuery));
  auto roots = load_effective_access_roots(context, temporary_grants);
  if (!roots) return std::unexpected(std::move(roots.error()));

  const auto seeds = approved_folder_paths(*roots);
  std::deque<std::string> queue(seeds.begin(), seeds.end());
  // No limit gives 50 results, 0 is raised to 1 and 500 is lowered to 200.
  const std::size_t cap =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(max_results.value_or(kSearchDefaultResults), 1, kSearchMaxResults));
  std::set<std::string> seen;
  std::size_t visited = 0;
  nlohmann::json results = nlohmann::json::array();
  auto exhausted = [&] { return visited >= kSearchVisitBudget || results.size() >= cap; };

  while (!queue.empty() && !exhausted()) {
    if (cancel != nullptr && cancel->is_cancelled()) return std::unexpected(std::string(kSearchCancelled));
    auto folder = normalize_policy_path(queue.front());
    queue.pop_front();
    // Approved roots may lie inside one another, so a folder can be queued twice; the compare key
    // lets the second arrival drop out before it is listed again.
    if (!folder || !seen.insert(path_compare_key(*folder)).second) continue;
    if (!effective_grant_for_path(*folder, true, *roots)) continue;
    auto authorized =
        authorize_local_paths(context, {LocalPathRequest{*folder, FileAccessTier::Read, true}}, temporary_grants);
    // A folder that cannot be authorized or opened is passed over, and the rest of the search goes
    // on.
    if (!authorized) continue;
    auto fd = open_pinned_path(authorized->pins, *folder, O_RDONLY | O_DIRECTORY);
    if (!fd) continue;
    for_each_folder_entry(*fd, *folder, [&](const FolderEntry& entry) {
      if (exhausted()) return false;
      if (entry) {
        if (auto source = visible_entry_source(context, temporary_grants, *roots, *entry)) {
          if (validate_utf8(entry->name) && ascii_lower(entry->name).find(needle) != std::string::npos) {
            results.push_back(local_entry_json(*entry, *source));
          }
          // A visible folder is queued whether or not its own name matched, since matches may lie
          // below it.
          if (entry->kind == "folder") queue.push_back(entry->path);
        }
      }
      // Entries that are hidden, unreadable or do not match use up the budget too, which bounds
      // the work and not just the output.
      ++visited;
      return true;
    });
  }
  return nlohmann::json{{"query", needle},
                        {"results", std::move(results)},
                        {"maxResults", cap},
                        {"visited", visited},
                        {"truncated", visited >= kSearchVisitBudget}};
}

}  // namespace morvane::file_access
