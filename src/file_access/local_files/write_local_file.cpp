/*
 * Writes whole text files within the granted folders, either replacing or strictly creating them.
 * A path is first resolved, then authorized for writing, and the content goes through the pins of
 * that authorization. The authorization object must outlive the write and the digest reads, as it
 * owns the pins and the policy lock. Two of the entry points return a JSON record with digests;
 * the third returns just success or an error.
 */
#include "file_access/local_files/write_local_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "file_access/local_files/local_file_digest.hpp"
#include "file_access/local_path_authorization.hpp"
#include "file_access/pinned_outputs.hpp"
#include "file_access/policy_path.hpp"
#include "utils/text.hpp"

namespace morvane::file_access {
namespace {

// The request names a file, not a folder, and asks for write access. Missing parent folders are
// checked for write access as part of the same call.
std::expected<LocalPathAuthorization, std::string> authorize_file_write(
    const FileAccessContext& context, const std::string& path,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants) {
  return authorize_local_paths(context, {LocalPathRequest{path, FileAccessTier::Write, false}}, temporary_grants);
}

// Having a previous digest is what tells a replaced file from a created one. The new digest is
// read back through the pins; if that fails it is reported as null, because the write itself has
// already succeeded.
nlohmann::json file_write_result_json(const std::string& path, std::size_t bytes,
                                      const std::optional<std::string>& previous, const PinnedPaths& pins) {
  auto now = file_sha256_hex(pins, path);
  return nlohmann::json{
      {"ok", true},
      {"operation", previous ? "wrote_file" : "created_file"},
      {"path", strip_verbatim_prefix(path)},
      {"bytesWritten", bytes},
      {"previousSha256", previous ? nlohmann::json(*previous) : nlohmann::json()},
      {"sha256", now ? nlohmann::json(*now) : nlohmann::json()},
  };
}

}  // namespace

std::expected<nlohmann::json, std::string> write_local_file(
    const FileAccessContext& context, std::string_view path, std::string_view content,
    const std::optional<std::string>& expected_sha256, bool create_parents,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants) {
  const std::string trimmed(trim_unicode_whitespace(path));
  // An existing path must resolve to a file under a grant of some tier, while a missing one must
  // pass the checks for a new destination. Write access to an existing file is settled by the
  // authorization that follows.
  auto resolved = path_exists_no_follow(trimmed) ? require_file_in_whitelisted_path(context, trimmed, temporary_grants)
                                            : resolve_new_destination(context, trimmed, temporary_grants);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto authorized = authorize_file_write(context, *resolved, temporary_grants);
  if (!authorized) return std::unexpected(std::move(authorized.error()));

  std::optional<std::string> previous;
  if (authorized->pins.contains(*resolved)) {
    auto digest = file_sha256_hex(authorized->pins, *resolved);
    if (!digest) return std::unexpected(std::move(digest.error()));
    // The comparison comes before the write, so a mismatch returns with the file untouched.
    if (expected_sha256) {
      auto same = check_expected_sha256(*digest, *expected_sha256);
      if (!same) return std::unexpected(std::move(same.error()));
    }
    // The digest is moved out here, so this has to stay after the comparison that still reads it.
    previous = std::move(*digest);
  }
  // The last argument permits replacing a file that is already there; create_local_file passes
  // false.
  auto written = write_new_file_pinned(authorized->pins, *resolved, content, create_parents, true);
  if (!written) return std::unexpected(std::move(written.error()));
  return file_write_result_json(*resolved, content.size(), previous, authorized->pins);
}

std::expected<nlohmann::json, std::string> create_local_file(
    const FileAccessContext& context, std::string_view path, std::string_view content, bool create_parents,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants) {
  auto resolved = resolve_new_destination(context, trim_unicode_whitespace(path), temporary_grants);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // resolve_new_destination has already looked for an existing path, but one may have appeared
  // since. The write below is also told not to overwrite.
  if (path_exists_no_follow(*resolved)) return std::unexpected(fmt::format(fmt::runtime(kPathAlreadyExists), *resolved));
  auto authorized = authorize_file_write(context, *resolved, temporary_grants);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  auto written = write_new_file_pinned(authorized->pins, *resolved, content, create_parents, false);
  if (!written) return std::unexpected(std::move(written.error()));
  return file_write_result_json(*resolved, content.size(), std::nullopt, authorized->pins);
}

// Skips the trimming and the separate resolving step of the other two and relies on
// authorize_file_write for access. The caller chooses whether an existing file may be replaced.
std::expected<void, std::string> write_authorized_local_file(
    const FileAccessContext& context, std::string_view path, std::string_view content, bool create_parents,
    bool overwrite, const std::vector<TemporaryFileAccessGrant>& temporary_grants) {
  // Authorization and write both get this normalized spelling, so the path written is the one that
  // was authorized.
  auto normalized = normalize_policy_path(path);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  auto authorized = authorize_file_write(context, *normalized, temporary_grants);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  return write_new_file_pinned(authorized->pins, *normalized, content, create_parents, overwrite);
}

}  // namespace morvane::file_access
