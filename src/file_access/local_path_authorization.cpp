/*
 * Decides whether local paths may be read or written and pins them for the operation that follows.
 * authorize_local_paths is the central step: it checks a batch against one set of effective roots
 * and returns pins together with the policy lock. The remaining functions prepare paths for it,
 * either resolving existing files and folders under a grant or checking that a new destination is
 * free and writable. Those helpers hold no pins, so their answer describes just the moment of the
 * call, and the operation still needs an authorization.
 */
#include "file_access/local_path_authorization.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "file_access/detail/access_decision.hpp"
#include "file_access/effective_access_roots.hpp"
#include "file_access/managed_skills.hpp"
#include "file_access/policy_path.hpp"
#include "file_access/process_node_access.hpp"

namespace morvane::file_access {
namespace {

namespace fs = std::filesystem;

// A missing path is created with its missing folders: each needs write.
// `settled` holds the folders this batch already went through: missing ones
// found writable, with everything above them, and the first existing one
// above them; a walk stops there, as the ones before it did.
std::optional<std::string> missing_ancestors_denied(const std::string& path,
                                                    const std::vector<EffectiveAccessRoot>& roots,
                                                    std::unordered_set<std::string>& settled) {
  if (path_exists_no_follow(path)) return std::nullopt;
  // With just /a existing, a request for /a/b/c/f checks /a/b/c and /a/b for write access and
  // settles them, then settles /a and ends. A later request for /a/b/c/g stops at once at /a/b/c.
  for (std::string ancestor = parent_path_of(path); !settled.contains(ancestor); ancestor = parent_path_of(ancestor)) {
    if (path_exists_no_follow(ancestor)) {
      settled.insert(std::move(ancestor));
      break;
    }
    if (auto denied = access_denied_error(ancestor, true, FileAccessTier::Write, roots)) return denied;
    // Nothing lies above the root, so the walk has to end here.
    if (ancestor == "/") break;
    settled.insert(ancestor);
  }
  return std::nullopt;
}

// A folder changed as a whole must not carry away what an enterprise policy
// manages below it beyond what that policy allows, nor, on the files root's
// own grant, the read-only folder below it.
bool restricted_descendant(const std::string& path, FileAccessTier tier,
                           const std::vector<EffectiveAccessRoot>& roots) {
  const std::string key = normalize_path_key(path);
  for (const EffectiveAccessRoot& root : roots) {
    if (root.source != "enterprise" || !is_path_under(root.key, key)) continue;
    // An unusable root blocks the change whatever its tier. A usable one blocks it when its tier
    // is lower than the one asked for, such as a read root below a folder to be written.
    if (!root.usable || !tier_at_least(root.tier, tier)) return true;
  }
  // The grant that covers the folder may itself carve out a read-only folder; finding that below
  // the path blocks the change as well.
  auto grant = effective_grant_for_path(path, true, roots);
  return grant && !grant->read_only_key.empty() && is_path_under(grant->read_only_key, key);
}

// The error_code overloads turn a failed look-up into false instead of an exception, so a path
// that cannot be examined counts as gone. Other kinds are not checked.
bool still_has_kind(const std::string& path, const std::string& kind) {
  std::error_code ec;
  if (kind == "folder") return fs::is_directory(path, ec);
  if (kind == "file") return fs::is_regular_file(path, ec);
  return true;
}

// The path is resolved before the grant is looked up, so the grant applies to the path that is
// returned. A grant of any tier is enough here; callers that write must still be authorized for
// it.
std::expected<std::string, std::string> require_whitelisted(
    const FileAccessContext& context, std::string_view path,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants, bool is_file) {
  auto resolved = is_file ? resolve_existing_file(path) : resolve_existing_folder(path);
  if (!resolved) return resolved;
  auto granted = has_effective_grant(context, *resolved, temporary_grants, is_file);
  if (!granted) return std::unexpected(std::move(granted.error()));
  if (!*granted) {
    return std::unexpected(fmt::format(fmt::runtime(is_file ? kFileNotWhitelisted : kFolderNotWhitelisted),
                                       strip_verbatim_prefix(*resolved)));
  }
  return resolved;
}

}  // namespace

// Either the whole batch is authorized or none of it: the first refusal returns before anything is
// pinned. The rules are checked first, then the paths are pinned, and the managed roots are looked
// at once more afterwards. Callers should do their file work through the returned pins while they
// keep the result alive.
std::expected<LocalPathAuthorization, std::string> authorize_local_paths(
    const FileAccessContext& context, const std::vector<LocalPathRequest>& requests,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants, const std::function<void()>& after_pinning) {
  // Taken before the roots are loaded and handed out with the pins, so the lock covers the
  // decision and the caller's work that rests on it.
  auto guard = file_policy_read_lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto roots = load_effective_access_roots(context, temporary_grants);
  if (!roots) return std::unexpected(std::move(roots.error()));

  std::vector<PinRequest> to_pin;
  // Shared by the batch, so many new files in one missing folder do not repeat the same walk
  // upwards. This holds because all requests are judged against the same roots.
  std::unordered_set<std::string> settled;
  for (const LocalPathRequest& request : requests) {
    auto path = normalize_policy_path(request.path);
    if (!path) return std::unexpected(std::move(path.error()));
    auto node = check_process_node_access(context, *path, request.tier, request.is_folder);
    if (!node) return std::unexpected(std::move(node.error()));
    if (auto denied = access_denied_error(*path, request.is_folder, request.tier, *roots)) {
      return std::unexpected(std::move(*denied));
    }
    if (auto denied = missing_ancestors_denied(*path, *roots, settled)) return std::unexpected(std::move(*denied));
    // Organization skills stay as installed whatever path names them.
    if (auto editable = ensure_skills_editable(context.db, context.files_root.string(), *path, request.tier); !editable)
      return std::unexpected(std::move(editable.error()));
    // Reads and single files skip this check, as neither changes what lies below a folder.
    if (request.is_folder && request.tier != FileAccessTier::Read && restricted_descendant(*path, request.tier, *roots)) {
      return std::unexpected(std::string(kRestrictedDescendant));
    }
    to_pin.push_back(PinRequest{*path, request.tier});
  }
  // The context's read-only entries are pinned in the same step as the requested paths, at the
  // read tier.
  for (const ProcessFileAccessEntry& entry : context.read_only_entries) {
    to_pin.push_back(PinRequest{entry.path, FileAccessTier::Read});
  }
  auto pins = pin_existing_path(to_pin);
  if (!pins) return std::unexpected(std::move(pins.error()));
  // Runs between pinning and the last check, so what the callback does to the file system is still
  // seen by that check.
  if (after_pinning) after_pinning();

  // A managed file or folder may have vanished or changed its kind since the roots were loaded.
  // The batch fails if such a root covers any of the requested paths; other roots are not looked
  // at again.
  for (const EffectiveAccessRoot& root : *roots) {
    if (root.source != "enterprise") continue;
    bool covers = false;
    for (const LocalPathRequest& request : requests) covers = covers || root_covers_path(root, request.path, request.is_folder);
    if (covers && !still_has_kind(root.path, root.kind)) return std::unexpected(std::string(kManagedPathUnavailable));
  }
  // Pins and lock move out together, so the lock is released no earlier than the caller lets go of
  // the authorization.
  return LocalPathAuthorization{std::move(*pins), std::move(*guard)};
}

// The resolved path is returned beside the authorization because that is the path that was pinned;
// callers should open this one and not the text they passed in.
std::expected<std::pair<std::string, LocalPathAuthorization>, std::string> authorize_local_file_read(
    const FileAccessContext& context, std::string_view path,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants) {
  auto resolved = resolve_existing_file(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto authorization =
      authorize_local_paths(context, {LocalPathRequest{*resolved, FileAccessTier::Read, false}}, temporary_grants);
  if (!authorization) return std::unexpected(std::move(authorization.error()));
  return std::pair<std::string, LocalPathAuthorization>(std::move(*resolved), std::move(*authorization));
}

// Answers whether a grant of any tier covers the path, so true does not mean that it may be
// written. An error means that the roots could not be loaded, which is different from false.
std::expected<bool, std::string> has_effective_grant(const FileAccessContext& context, std::string_view path,
                                                     const std::vector<TemporaryFileAccessGrant>& temporary_grants,
                                                     bool is_file) {
  auto roots = load_effective_access_roots(context, temporary_grants);
  if (!roots) return std::unexpected(std::move(roots.error()));
  return effective_grant_for_path(path, !is_file, *roots).has_value();
}

std::expected<std::string, std::string> require_file_in_whitelisted_path(
    const FileAccessContext& context, std::string_view path,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants) {
  return require_whitelisted(context, path, temporary_grants, true);
}

std::expected<std::string, std::string> require_folder_in_whitelisted_path(
    const FileAccessContext& context, std::string_view path,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants) {
  return require_whitelisted(context, path, temporary_grants, false);
}

// Returns the normalized path and creates nothing. Missing parent folders are acceptable here as
// long as some folder above them exists.
std::expected<std::string, std::string> resolve_new_destination(
    const FileAccessContext& context, std::string_view path,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants) {
  auto normalized = normalize_policy_path(path);
  if (!normalized) return normalized;
  auto free = check_new_destination(context, *normalized, temporary_grants);
  if (!free) return std::unexpected(std::move(free.error()));
  return normalized;
}

std::expected<void, std::string> check_new_destination(const FileAccessContext& context, const std::string& path,
                                                       const std::vector<TemporaryFileAccessGrant>& temporary_grants) {
  if (path_exists_no_follow(path)) return std::unexpected(fmt::format(fmt::runtime(kDestinationExists), path));
  // Neither the root nor a bare name without a slash has a parent folder to create the file in.
  if (path == "/" || path.find('/') == std::string::npos) {
    return std::unexpected(fmt::format(fmt::runtime(kPathHasNoParent), path));
  }
  // The ancestor itself is not used further; the call is there to fail early when no folder above
  // exists or it cannot be resolved.
  auto ancestor = nearest_existing_ancestor(parent_path_of(path));
  if (!ancestor) return std::unexpected(std::move(ancestor.error()));
  auto roots = load_effective_access_roots(context, temporary_grants);
  if (!roots) return std::unexpected(std::move(roots.error()));
  auto grant = effective_grant_for_path(path, false, *roots);
  // A grant alone is not enough for a new file; its tier must reach write.
  if (!grant || !tier_at_least(grant->tier, FileAccessTier::Write)) {
    return std::unexpected(fmt::format(fmt::runtime(kDestinationNotWhitelisted), path));
  }
  return {};
}

// Climbs from the path itself until something exists, then returns that place with its links
// resolved. For /a/b/c with just /a present, the result is the canonical form of /a.
std::expected<std::string, std::string> nearest_existing_ancestor(const std::string& path) {
  for (fs::path current(path);;) {
    if (path_exists_no_follow(current.string())) {
      std::error_code ec;
      auto canonical = fs::canonical(current, ec);
      // canonical fails when a link leads nowhere, so a dangling link is reported as an error and
      // the climb does not continue past it.
      if (ec) return std::unexpected(fmt::format(fmt::runtime(kExistingParentUnresolved), current.string(), ec.message()));
      return canonical.string();
    }
    // The parent of "/" is "/" again, so without this test the loop would never end. A relative
    // path ends here too, once its parents run out and leave an empty path.
    if (!current.has_relative_path()) break;
    current = current.parent_path();
  }
  return std::unexpected(fmt::format(fmt::runtime(kNoExistingParent), path));
}

}  // namespace morvane::file_access
