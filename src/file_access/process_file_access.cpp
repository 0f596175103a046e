/*
 * Checks a process's list of file grants, the limits of the whole list first and then the entries
 * in order, stopping at the first failure. The sets of ids and path keys grow along the way, so of
 * two clashing entries the later one is refused.
 */
#include "file_access/process_file_access.hpp"

#include <set>

#include "file_access/pinned_paths.hpp"
#include "file_access/policy_path.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::file_access {
namespace {

bool entry_shape_ok(const ProcessFileAccessEntry& entry, const std::set<std::string>& ids) {
  return !trim_unicode_whitespace(entry.id).empty() && entry.id.size() <= kProcessFileAccessMaxIdBytes &&
         !ids.contains(entry.id) && (entry.kind == "file" || entry.kind == "folder") &&
         utf16_length(entry.path) <= kProcessFileAccessMaxPathUnits;
}

}  // namespace

std::optional<std::string> normalize_process_file_access(const ProcessFileAccess& access) {
  if (access.version != kProcessFileAccessVersion || access.entries.size() > kProcessFileAccessMaxEntries) {
    return std::string(kProcessFileAccessUnsupported);
  }
  std::set<std::string> ids;
  std::set<std::string> keys;
  for (const ProcessFileAccessEntry& entry : access.entries) {
    if (!entry_shape_ok(entry, ids)) return std::string(kProcessFileAccessInvalidEntry);
    // Recorded after the shape test, or the entry would count as its own duplicate.
    ids.insert(entry.id);
    auto path = normalize_policy_path(entry.path);
    if (!path) return std::move(path.error());
    // The key comes from the normalized path, so "/data" and "/data/" clash.
    if (!keys.insert(path_compare_key(*path)).second) return std::string(kProcessFileAccessSamePath);
  }
  return std::nullopt;
}

}  // namespace morvane::file_access
