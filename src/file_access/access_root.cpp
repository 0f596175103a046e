/*
 * Decides which paths an access root covers and which tier it gives there. Paths become keys
 * through normalize_path_key, is_path_under compares the keys, and the root checks build on both.
 */
#include "file_access/access_root.hpp"

#include <optional>

#include "file_access/policy_path.hpp"

namespace morvane::file_access {
namespace {

// The parent taken from the path's own components; "/" and a bare name have none.
std::optional<std::string_view> parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return std::nullopt;
  // For "/a" the slash is at 0, and cutting there would give an empty parent instead of "/".
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

}  // namespace

std::string normalize_path_key(std::string_view path) { return strip_verbatim_prefix(std::string(path)); }

bool is_path_under(std::string_view path_key, std::string_view root_key) {
  if (path_key == root_key) return true;
  // A root such as "/" already ends in the separator: in "/etc" the character after it is 'e', so
  // the test below would fail.
  if (root_key.ends_with('/')) return path_key.starts_with(root_key);
  return path_key.size() > root_key.size() && path_key.starts_with(root_key) && path_key[root_key.size()] == '/';
}

bool root_covers_path(const EffectiveAccessRoot& root, std::string_view path, bool path_is_folder) {
  const std::string key = normalize_path_key(path);
  if (key == root.key) return true;
  if (root.kind != "folder") return false;
  if (!is_path_under(key, root.key)) return false;
  if (root.recursive) return true;
  // With root "/data" and created key "/data/a/b", the folder "/data/a" passes because the created
  // key lies under it; "/data/a/c" does not.
  if (!root.created_key.empty() && is_path_under(root.created_key, key)) return true;
  if (path_is_folder) return false;
  auto parent = parent_of(path);
  return parent && normalize_path_key(*parent) == root.key;
}

FileAccessTier root_tier_at(const EffectiveAccessRoot& root, std::string_view path) {
  if (root.read_only_key.empty() || !is_path_under(normalize_path_key(path), root.read_only_key)) return root.tier;
  return FileAccessTier::Read;
}

}  // namespace morvane::file_access
