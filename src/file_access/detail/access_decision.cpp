/*
 * Picks the root that decides for a path and turns a missing or too low tier into a refusal text.
 * access_denied_error takes its answer from effective_grant_for_path, which gathers the covering
 * roots and then follows one rule for enterprise roots and another for the rest. The order of the
 * root list settles ties.
 */
#include "file_access/detail/access_decision.hpp"

#include <fmt/format.h>

namespace morvane::file_access {

std::optional<EffectiveAccessRoot> effective_grant_for_path(std::string_view path, bool path_is_folder,
                                                            const std::vector<EffectiveAccessRoot>& roots) {
  std::vector<const EffectiveAccessRoot*> covering;
  std::vector<const EffectiveAccessRoot*> enterprise;
  for (const EffectiveAccessRoot& root : roots) {
    if (!root_covers_path(root, path, path_is_folder)) continue;
    covering.push_back(&root);
    if (root.source == "enterprise") enterprise.push_back(&root);
  }

  if (!enterprise.empty()) {
    const EffectiveAccessRoot* lowest = nullptr;
    for (const EffectiveAccessRoot* root : enterprise) {
      // One unusable enterprise root ends the search at once; no local root can step in for it.
      if (!root->usable) return std::nullopt;
      // Only a strictly lower tier replaces the current pick, so the first of equal roots stays.
      if (lowest == nullptr || !tier_at_least(root->tier, lowest->tier)) lowest = root;
    }
    return *lowest;
  }

  const EffectiveAccessRoot* highest = nullptr;
  FileAccessTier highest_tier = FileAccessTier::Read;
  for (const EffectiveAccessRoot* root : covering) {
    if (!root->usable) continue;
    // The tier at this path counts, not the root's own: a Delete root whose read-only key covers
    // the path competes as Read and loses to a Write root.
    const FileAccessTier tier = root_tier_at(*root, path);
    if (highest == nullptr || tier_at_least(tier, highest_tier)) {
      highest = root;
      highest_tier = tier;
    }
  }
  if (highest == nullptr) return std::nullopt;
  EffectiveAccessRoot grant = *highest;
  grant.tier = highest_tier;
  return grant;
}

std::optional<std::string> access_denied_error(std::string_view path, bool path_is_folder, FileAccessTier required,
                                               const std::vector<EffectiveAccessRoot>& roots) {
  auto grant = effective_grant_for_path(path, path_is_folder, roots);
  if (grant && tier_at_least(grant->tier, required)) return std::nullopt;
  const std::string_view tier = json::enum_text(required);
  // A covering enterprise root picks the wording, whether it was unusable or its tier was too low.
  for (const EffectiveAccessRoot& root : roots) {
    if (root.source == "enterprise" && root_covers_path(root, path, path_is_folder)) {
      return fmt::format(fmt::runtime(kEnterpriseDenied), tier, path);
    }
  }
  return fmt::format(fmt::runtime(kAccessNotApproved), tier, path);
}

std::vector<std::string> approved_folder_paths(const std::vector<EffectiveAccessRoot>& roots) {
  std::vector<std::string> paths;
  for (const EffectiveAccessRoot& root : roots) {
    if (root.kind == "folder") paths.push_back(root.path);
  }
  return paths;
}

}  // namespace morvane::file_access
