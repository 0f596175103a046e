/*
 * Narrows file access for a process node by means of two lists in the context: the node's own
 * entries, which each node replaces, and the read-only entries, which a nested node adds to.
 * context_for_process_node builds such a context and returns it only once its entries pass the
 * current policy; check_process_node_access then applies it to single paths. Both recheck first
 * that the listed entries are still usable, so one unusable entry blocks the whole node, reads
 * included.
 */
#include "file_access/process_node_access.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "file_access/access_root.hpp"
#include "file_access/effective_access_roots.hpp"
#include "file_access/file_access_status.hpp"

namespace morvane::file_access {
namespace {

std::expected<void, std::string> entries_usable(const FileAccessContext& context) {
  for (const auto* list : {&context.node_entries, &context.read_only_entries}) {
    for (const ProcessFileAccessEntry& entry : *list) {
      if (!is_access_root_usable(entry.path, entry.kind)) {
        return std::unexpected(fmt::format(fmt::runtime(kNodeEntryUnavailable), entry.kind, entry.path));
      }
    }
  }
  return {};
}

}  // namespace

bool node_entry_covers_path(const ProcessFileAccessEntry& entry, const std::string& path) {
  const std::string entry_key = normalize_path_key(entry.path);
  const std::string key = normalize_path_key(path);
  if (entry_key == key) return true;
  // An entry of any kind but "folder" covers its own path alone, so only folders reach this test
  // with a chance.
  return entry.kind == "folder" && is_path_under(key, entry_key);
}

std::expected<void, std::string> check_process_node_access(const FileAccessContext& context, const std::string& path,
                                                           FileAccessTier tier, bool is_folder) {
  auto usable = entries_usable(context);
  if (!usable) return usable;
  if (tier == FileAccessTier::Read) return {};
  const std::string key = normalize_path_key(path);
  for (const ProcessFileAccessEntry& entry : context.read_only_entries) {
    // The second test looks the other way: changing the folder "/a" is refused when "/a/b" is
    // read-only, because the change would reach the entry from above.
    if (node_entry_covers_path(entry, path) || (is_folder && is_path_under(normalize_path_key(entry.path), key))) {
      return std::unexpected(fmt::format(fmt::runtime(kNodeReadOnly), path));
    }
  }
  return {};
}

void add_read_only_node_entries(FileAccessContext& context, const std::vector<ProcessFileAccessEntry>& entries) {
  for (const ProcessFileAccessEntry& entry : entries) {
    if (entry.access != ProcessFileAccessMode::ReadOnly) continue;
    if (std::ranges::find(context.read_only_entries, entry) != context.read_only_entries.end()) continue;
    context.read_only_entries.push_back(entry);
  }
}

std::expected<void, std::string> resolve_process_node_access(const FileAccessContext& context) {
  auto usable = entries_usable(context);
  if (!usable) return usable;
  // The probe drops the read-only entries because their effect is worked out here, by lowering the
  // tier asked for.
  FileAccessContext probe = context;
  probe.read_only_entries.clear();
  for (const ProcessFileAccessEntry& entry : context.node_entries) {
    FileAccessTier tier = FileAccessTier::Read;
    if (entry.access == ProcessFileAccessMode::Full) {
      const bool restricted = std::ranges::any_of(context.read_only_entries, [&](const ProcessFileAccessEntry& outer) {
        return node_entry_covers_path(outer, entry.path);
      });
      // A full entry inside a read-only one asks for no more than Read: full "/a/b" under the
      // read-only folder "/a" is probed as Read, elsewhere as Delete.
      tier = restricted ? FileAccessTier::Read : FileAccessTier::Delete;
    }
    auto status = file_access_status(probe, entry.path, entry.kind, tier, {});
    if (!status) return std::unexpected(std::move(status.error()));
    if (!status->granted) return std::unexpected(std::string(kNodePermissionUnavailable));
  }
  return {};
}

std::expected<FileAccessContext, std::string> context_for_process_node(const FileAccessContext& context,
                                                                       const std::optional<ProcessFileAccess>& access) {
  FileAccessContext node = context;
  node.node_entries.clear();
  if (access) {
    if (auto refused = normalize_process_file_access(*access)) return std::unexpected(std::move(*refused));
    node.node_entries = access->entries;
    add_read_only_node_entries(node, access->entries);
  }
  // Must follow the merge above, so that this node's own read-only entries also lower the tier of
  // its full ones.
  if (auto valid = resolve_process_node_access(node); !valid) return std::unexpected(std::move(valid.error()));
  return node;
}

}  // namespace morvane::file_access
