/*
 * Answers whether a path is already granted at a tier, without granting or opening it for the
 * caller. Both probes validate the path, check the process node's own limits, load the roots in
 * force and then compare tiers. The result has three outcomes: granted, not granted, or an error
 * when the path is invalid or a node or enterprise rule refuses it.
 */
#include "file_access/file_access_status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "file_access/detail/access_decision.hpp"
#include "file_access/effective_access_roots.hpp"
#include "file_access/local_path_authorization.hpp"
#include "file_access/pinned_paths.hpp"
#include "file_access/policy_path.hpp"
#include "file_access/process_node_access.hpp"
#include "utils/json/enums.hpp"

namespace morvane::file_access {
namespace {

// Granted, not granted, or the enterprise refusal when a policy covers it.
std::expected<bool, std::string> granted_at(const std::string& path, bool is_folder, FileAccessTier tier,
                                            const std::vector<EffectiveAccessRoot>& roots) {
  // A covering grant is not enough; its tier must reach the one asked for. A Delete grant
  // satisfies Write, a Read grant does not.
  auto grant = effective_grant_for_path(path, is_folder, roots);
  if (grant && tier_at_least(grant->tier, tier)) return true;
  // Looks for an enterprise root over the path whatever its tier. If Write is asked and only Read
  // is granted, such a root gives the refusal text; without one the answer is plain false.
  const bool enterprise = std::ranges::any_of(roots, [&](const EffectiveAccessRoot& root) {
    return root.source == "enterprise" && root_covers_path(root, path, is_folder);
  });
  if (enterprise) return std::unexpected(*access_denied_error(path, is_folder, tier, roots));
  return false;
}

}  // namespace

nlohmann::json FileAccessStatus::to_json() const {
  nlohmann::json out = {{"path", path}, {"kind", kind}, {"granted", granted}};
  // The key is left out, not written as null, when there is no tier, as for a new path.
  if (tier) out["tier"] = std::string(json::enum_text(*tier));
  return out;
}

std::expected<FileAccessStatus, std::string> file_access_status(
    const FileAccessContext& context, std::string_view path, std::string_view kind, FileAccessTier tier,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants) {
  if (kind != "file" && kind != "folder") return std::unexpected(std::string(kAccessKindInvalid));
  const bool is_folder = kind == "folder";
  auto resolved = is_folder ? resolve_existing_folder(path) : resolve_existing_file(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // A node refusal ends the call as an error instead of granted = false, and comes before the
  // roots are loaded.
  auto node = check_process_node_access(context, *resolved, tier, is_folder);
  if (!node) return std::unexpected(std::move(node.error()));
  auto roots = load_effective_access_roots(context, temporary_grants);
  if (!roots) return std::unexpected(std::move(roots.error()));
  auto granted = granted_at(*resolved, is_folder, tier, *roots);
  if (!granted) return std::unexpected(std::move(granted.error()));
  return FileAccessStatus{*resolved, std::string(kind), *granted, tier};
}

std::expected<FileAccessStatus, std::string> new_path_access_status(
    const FileAccessContext& context, std::string_view path, FileAccessTier tier,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants) {
  auto normalized = normalize_policy_path(path);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  // Checked as a file, since nothing exists yet to tell its kind.
  auto node = check_process_node_access(context, *normalized, tier, false);
  if (!node) return std::unexpected(std::move(node.error()));
  // The root folder has no parent from which to start the search for an ancestor.
  if (*normalized == "/") return std::unexpected(fmt::format(fmt::runtime(kPathHasNoParent), *normalized));
  auto ancestor = nearest_existing_ancestor(parent_path_of(*normalized));
  if (!ancestor) return std::unexpected(std::move(ancestor.error()));
  auto roots = load_effective_access_roots(context, temporary_grants);
  if (!roots) return std::unexpected(std::move(roots.error()));
  // Judged on the new path itself, while the ancestor is only reported. For /a/b/c.txt with just
  // /a existing, the result names /a but granted speaks of /a/b/c.txt.
  auto granted = granted_at(*normalized, false, tier, *roots);
  if (!granted) return std::unexpected(std::move(granted.error()));
  return FileAccessStatus{strip_verbatim_prefix(*ancestor), "folder", *granted, std::nullopt};
}

}  // namespace morvane::file_access
