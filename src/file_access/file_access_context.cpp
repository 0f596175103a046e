/*
 * Creates the files and scratch folders below the data folder and returns a context with their
 * paths and the database handle. The first failure ends the setup, leaving any folder made by then
 * in place.
 */
#include "file_access/file_access_context.hpp"

#include <fmt/format.h>

#include <system_error>

#include "file_access/policy_path.hpp"

namespace morvane::file_access {
namespace {

// Private to the application: nobody else may read what tools put there.
std::expected<std::filesystem::path, std::string> ensure_private_folder(const std::filesystem::path& folder,
                                                                        const char* failure) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Returns false without an error when the folder already exists, so its permissions are then
  // left as they are.
  const bool created = fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format(fmt::runtime(failure), strip_verbatim_prefix(folder), ec.message()));
  if (created) {
    // Replaces the mode with owner-only access (0700) on the last folder alone; parents created on
    // the way keep their default mode.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return std::unexpected(fmt::format(fmt::runtime(failure), strip_verbatim_prefix(folder), ec.message()));
  }
  // Canonical where possible; the joined path still names the folder.
  auto canonical = fs::canonical(folder, ec);
  return ec ? folder : canonical;
}

}  // namespace

std::expected<FileAccessContext, std::string> ensure_internal_file_folders(const std::filesystem::path& data_folder,
                                                                           db::DbHandle db) {
  auto files = ensure_private_folder(data_folder / "files", kFilesFolderFailed);
  if (!files) return std::unexpected(std::move(files.error()));
  auto scratch = ensure_private_folder(data_folder / "scratch", kScratchFolderFailed);
  if (!scratch) return std::unexpected(std::move(scratch.error()));
  // Both entry lists start empty, so a context used as returned yields no node roots.
  return FileAccessContext{
      .files_root = std::move(*files),
      .scratch_root = std::move(*scratch),
      .node_entries = {},
      .read_only_entries = {},
      .db = std::move(db),
  };
}

}  // namespace morvane::file_access
