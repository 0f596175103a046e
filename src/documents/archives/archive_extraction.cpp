/*
 * Writes archive entries to a new folder so that the destination appears under its name only when
 * complete. extract_archive authorizes all final paths first, builds the tree in a hidden folder
 * beside the destination and renames it at the end; on failure it removes what it made.
 * extraction_staging_name ties the hidden folder's name to a call id, and
 * remove_interrupted_extraction derives the same name later to clear away a tree that was left
 * behind. That only works if extract_archive was given the name made from the same id.
 */
#include "documents/archives/archive_extraction.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_set>

#include <fcntl.h>

#include <array>

#include <nlohmann/json.hpp>

#include "file_access/local_path_authorization.hpp"
#include "file_access/pinned_delete.hpp"
#include "file_access/pinned_open.hpp"
#include "file_access/pinned_outputs.hpp"
#include "file_access/policy_path.hpp"
#include "utils/hex.hpp"
#include "utils/scoped_fd.hpp"
#include "utils/secure_random.hpp"
#include "utils/sha256.hpp"

namespace morvane::documents {
namespace {

constexpr std::string_view kStagingPrefix = ".morvane-extract-";

using file_access::FileAccessTier;
using file_access::LocalPathRequest;

// Counts slashes, so "/a/b" gives 2. The number serves only to compare depths.
std::size_t component_count(const std::string& path) { return static_cast<std::size_t>(std::ranges::count(path, '/')); }

// Fewer components first, then component by component, so every folder
// comes after its parent.
struct CreationOrder {
  bool operator()(const std::string& a, const std::string& b) const {
    const std::size_t ca = component_count(a), cb = component_count(b);
    if (ca != cb) return ca < cb;
    return file_access::PathComponentLess{}(a, b);
  }
};

// The destination, every folder entry and every ancestor of an entry below
// it. Entries share their folders: each is ordered once, as a full path,
// after the relative ones were made unique.
std::set<std::string, CreationOrder> folder_set(const std::string& destination, const std::vector<ArchiveEntry>& entries) {
  // The views point into the strings of entries, which outlive this set.
  std::unordered_set<std::string_view> relative;
  for (const ArchiveEntry& entry : entries) {
    const std::string_view path = entry.path;
    if (entry.is_folder) relative.insert(path);
    // For "a/b/c.txt" this adds "a" and "a/b" but not the file, so folders that have no entry of
    // their own are created too.
    for (std::size_t at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1)) {
      relative.insert(path.substr(0, at));
    }
  }
  // The destination sorts first because all other paths extend it and have more slashes. Creation
  // therefore starts with the hidden folder itself.
  std::set<std::string, CreationOrder> folders{destination};
  for (const std::string_view folder : relative) folders.insert(destination + "/" + std::string(folder));
  return folders;
}

}  // namespace

// The paths are joined as text, so destination must have no trailing slash and entry paths must be
// relative. Run check_archive_entries on the list beforehand, since no path is validated here.
std::expected<void, std::string> extract_archive(const file_access::FileAccessContext& context,
                                                 const std::vector<file_access::TemporaryFileAccessGrant>& grants,
                                                 const std::string& destination,
                                                 const std::vector<ArchiveEntry>& entries,
                                                 const std::string& staging_name) {
  const auto folders = folder_set(destination, entries);
  std::vector<LocalPathRequest> requests;
  requests.reserve(entries.size() + folders.size());
  for (const ArchiveEntry& entry : entries) {
    requests.push_back({destination + "/" + entry.path, FileAccessTier::Write, entry.is_folder});
  }
  // Covers the destination and parent folders that are only implied by entry paths; the loop above
  // asks for the entries alone.
  for (const std::string& folder : folders) requests.push_back({folder, FileAccessTier::Write, true});
  // One request covers every final path, so a refusal returns before anything has been created.
  auto authorized = file_access::authorize_local_paths(context, requests, grants);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  auto& pins = authorized->pins;

  // Everything is made below the hidden folder, which stands for the
  // destination until it takes its name.
  const std::string staging = file_access::parent_path_of(destination) + "/" + staging_name;
  // Swaps the destination prefix for the hidden folder: with destination "/w/out", "/w/out/a"
  // becomes staging + "/a", and "/w/out" itself becomes staging.
  const auto staged = [&](const std::string& path) { return staging + path.substr(destination.size()); };
  std::vector<std::string> created;
  std::expected<void, std::string> done;
  for (const std::string& folder : folders) {
    done = file_access::pin_new_output_folder(pins, staged(folder), 0755);
    if (!done) break;
    // Listed only after it was made, so the cleanup at the end does not try to delete a path whose
    // creation failed.
    created.push_back(staged(folder));
  }
  if (done) {
    for (const ArchiveEntry& entry : entries) {
      // Folder entries were already created in the loop above, as part of folders.
      if (entry.is_folder) continue;
      const std::string full = staged(destination + "/" + entry.path);
      done = file_access::cleanup_partial_output(pins, full, entry.data);
      if (!done) break;
      created.push_back(full);
    }
  }
  // Both files share one parent folder, so this last step renames a single directory entry and
  // copies no content.
  if (done) {
    done = file_access::rename_pinned_path(pins, staging, destination);
    if (done) return {};
    // The rename let go of the pins below the hidden folder: it goes whole.
    const file_access::PathPin* parent = file_access::pinned_parent(pins, staging);
    // A missing parent pin is treated as a failed removal, so the caller still learns that the
    // hidden folder remains.
    auto removed = parent == nullptr ? std::expected<void, std::string>(std::unexpected(std::string("no pinned parent")))
                                     : file_access::remove_tree_at(parent->fd(), staging_name);
    if (removed) return done;
    return std::unexpected(fmt::format(fmt::runtime(kPartialCleanupFailed), done.error(),
                                       fmt::format("{}: {}", file_access::strip_verbatim_prefix(staging), removed.error())));
  }

  std::vector<std::string> left;
  // Backwards, files go before folders and inner folders before their parents, so each folder is
  // empty when its turn comes. A failed deletion is noted and the rest still go on.
  for (auto path = created.rbegin(); path != created.rend(); ++path) {
    auto removed = file_access::delete_pinned_path(pins, *path);
    if (!removed) left.push_back(fmt::format("{}: {}", file_access::strip_verbatim_prefix(*path), removed.error()));
  }
  if (left.empty()) return done;
  // The error that stopped the extraction comes first, followed by each path that could not be
  // removed.
  return std::unexpected(fmt::format(fmt::runtime(kPartialCleanupFailed), done.error(), fmt::join(left, "; ")));
}

// The same call id yields the same name each time, and hashing keeps slashes or other odd
// characters of the id out of it. Without an id, 16 random bytes give 32 hex digits, the same
// length, but such a name cannot be worked out again later.
std::string extraction_staging_name(const std::optional<std::string>& call_id) {
  if (call_id) return std::string(kStagingPrefix) + sha256_hex(*call_id).substr(0, 32);
  std::array<std::uint8_t, 16> nonce{};
  fill_secure_random(nonce);
  return std::string(kStagingPrefix) + lower_hex(nonce);
}

// Meant for a call that may have stopped midway. Arguments without a usable destination count as
// success, because there is no place to look.
std::expected<void, std::string> remove_interrupted_extraction(const std::string& call_id,
                                                               const nlohmann::json& arguments) {
  const auto member = arguments.is_object() ? arguments.find("destinationPath") : arguments.end();
  if (member == arguments.end() || !member->is_string()) return {};
  auto destination = file_access::normalize_policy_path(member->get<std::string>());
  // The root has no folder beside it that could hold a hidden tree.
  if (!destination || *destination == "/") return {};
  // Walked from "/" without following a link: a parent that is gone, or
  // reached through a link now, holds nothing of ours.
  const std::string parent = file_access::parent_path_of(*destination);
  auto pins = file_access::pin_existing_path({{parent, file_access::FileAccessTier::Read}});
  if (!pins || pins->find(parent) == nullptr) return {};
  auto fd = file_access::open_pinned_path(*pins, parent, O_RDONLY | O_DIRECTORY);
  if (!fd) return {};
  // Owns the descriptor, which stays open until the removal below has returned.
  const ScopedFd folder(*fd);
  // Only the hidden name is removed, never the destination, so a finished extraction stays. Unlike
  // the early returns above, a failure here reaches the caller.
  return file_access::remove_tree_at(folder.get(), extraction_staging_name(call_id));
}

}  // namespace morvane::documents
