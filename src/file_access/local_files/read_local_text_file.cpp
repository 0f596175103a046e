/*
 * Reads a window of a local text file. The path is authorized for reading, opened through the
 * resulting pins, and handed as a descriptor to the window reader along with the run's digest
 * cache.
 */
#include "file_access/local_files/read_local_text_file.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "file_access/effective_access_roots.hpp"
#include "file_access/local_path_authorization.hpp"
#include "file_access/pinned_open.hpp"
#include "file_access/policy_path.hpp"

namespace morvane::file_access {

std::expected<nlohmann::json, std::string> read_local_text_file(
    const FileAccessContext& context, std::string_view path,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants, const TextWindowRequest& request) {
  auto authorized = authorize_local_file_read(context, path, temporary_grants);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  // Refers into `authorized`, which must stay unmoved while the path and the `fail` closure are in
  // use.
  const std::string& resolved = authorized->first;
  auto fail = [&](const std::string& why) { return fmt::format(fmt::runtime(kCouldNotReadText), resolved, why); };

  auto fd = open_pinned_file_read(authorized->second.pins, resolved);
  // Tested before the general failure below, so that an object changed since it was pinned gets
  // its own text.
  if (!fd && is_pinned_object_changed(fd.error()))
    return std::unexpected(fmt::format(fmt::runtime(kFileUnavailable), strip_verbatim_prefix(resolved)));
  if (!fd) return std::unexpected(fail(fd.error()));
  // The reader gets `fail` so that its errors carry the same wording and path as a failed open.
  // Its result is returned only after the close, so the descriptor is released on failure too.
  auto window = read_text_window_from(*fd, TextWindowSource{"read_file", strip_verbatim_prefix(resolved), std::nullopt},
                                      request, [&](std::string_view why) { return fail(std::string(why)); },
                                      context.read_digests.get());
  ::close(*fd);
  return window;
}

}  // namespace morvane::file_access
