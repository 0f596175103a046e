#include "documents/archives/archive_extraction.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "file_access/local_path_authorization.hpp"
#include "file_access/pinned_outputs.hpp"
#include "file_access/policy_path.hpp"

namespace morvane::documents {
namespace {

using file_access::FileAccessTier;
using file_access::LocalPathRequest;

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

// The destination, every folder entry and every ancestor of an entry below it.
std::set<std::string, CreationOrder> folder_set(const std::string& destination, const std::vector<ArchiveEntry>& entries) {
  std::set<std::string, CreationOrder> folders{destination};
  for (const ArchiveEntry& entry : entries) {
    const std::string full = destination + "/" + entry.path;
    if (entry.is_folder) folders.insert(full);
    for (std::size_t at = entry.path.find('/'); at != std::string::npos; at = entry.path.find('/', at + 1)) {
      folders.insert(destination + "/" + entry.path.substr(0, at));
    }
  }
  return folders;
}

}  // namespace

std::expected<void, std::string> extract_archive(const file_access::FileAccessContext& context,
                                                 const std::vector<file_access::TemporaryFileAccessGrant>& grants,
                                                 const std::string& destination,
                                                 const std::vector<ArchiveEntry>& entries) {
  const auto folders = folder_set(destination, entries);
  std::vector<LocalPathRequest> requests;
  requests.reserve(entries.size() + folders.size());
  for (const ArchiveEntry& entry : entries) {
    requests.push_back({destination + "/" + entry.path, FileAccessTier::Write, entry.is_folder});
  }
  for (const std::string& folder : folders) requests.push_back({folder, FileAccessTier::Write, true});
  auto authorized = file_access::authorize_local_paths(context, requests, grants);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  auto& pins = authorized->pins;

  std::vector<std::string> created;
  std::expected<void, std::string> done;
  for (const std::string& folder : folders) {
    done = file_access::pin_new_output_folder(pins, folder, 0755);
    if (!done) break;
    created.push_back(folder);
  }
  if (done) {
    for (const ArchiveEntry& entry : entries) {
      if (entry.is_folder) continue;
      const std::string full = destination + "/" + entry.path;
      done = file_access::cleanup_partial_output(pins, full, entry.data);
      if (!done) break;
      created.push_back(full);
    }
  }
  if (done) return {};

  std::vector<std::string> left;
  for (auto path = created.rbegin(); path != created.rend(); ++path) {
    auto removed = file_access::delete_pinned_path(pins, *path);
    if (!removed) left.push_back(fmt::format("{}: {}", file_access::strip_verbatim_prefix(*path), removed.error()));
  }
  if (left.empty()) return done;
  return std::unexpected(fmt::format(fmt::runtime(kPartialCleanupFailed), done.error(), fmt::join(left, "; ")));
}

}  // namespace morvane::documents
