/*
 * Patches a text file by literal search and replace, guarded by the digest of the contents the
 * caller expects. The pinned file is hashed and compared, read whole into memory, edited there,
 * written back and hashed again for the result. All replacements must succeed before the write, so
 * one that does not match leaves the file untouched.
 */
#include "file_access/local_files/patch_local_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "file_access/local_files/descriptor_chunks.hpp"
#include "file_access/local_files/local_file_digest.hpp"
#include "file_access/local_files/text_row_stream.hpp"
#include "file_access/local_path_authorization.hpp"
#include "file_access/pinned_open.hpp"
#include "file_access/pinned_outputs.hpp"
#include "file_access/policy_path.hpp"
#include "utils/utf8.hpp"

namespace morvane::file_access {
namespace {

// Counts matches that do not overlap: "aa" is found twice in "aaaa" and once in "aaa". The needle
// must not be empty, or the search would never advance; apply_code_replacements refuses that case
// first.
std::size_t count_occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// Steps through the text just as count_occurrences does, so with `all` set it replaces as many
// matches as were counted. Inserted text goes to a separate string and is not searched again:
// replacing "a" by "ab" in "aa" gives "abab" and ends.
void replace_occurrences(std::string& text, const std::string& needle, const std::string& with, bool all) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
    out.append(text, from, at - from).append(with);
    from = at + needle.size();
    if (!all) break;
  }
  // Copies what follows the last replaced match, or the whole text when nothing matched.
  out.append(text, from);
  text = std::move(out);
}

// The whole pinned file as UTF-8 text, refused above the in-memory bound.
std::expected<std::string, std::string> read_pinned_text(const PinnedPaths& pins, const std::string& path) {
  auto fd = open_pinned_file_read(pins, path);
  if (!fd) return std::unexpected(fmt::format(fmt::runtime(kCouldNotReadFile), fd.error()));
  struct stat status {};
  // Turns a large file down before any of it is read into memory.
  if (::fstat(*fd, &status) != 0 || static_cast<std::uint64_t>(status.st_size) > kPatchMaxBytes) {
    ::close(*fd);
    return std::unexpected(fmt::format(fmt::runtime(kCouldNotReadFile), kFileTooLarge));
  }
  std::string text;
  auto read = read_descriptor_chunks(*fd, [&](std::string_view piece) -> std::expected<void, std::string> {
    // The file may grow after the size check.
    if (text.size() + piece.size() > kPatchMaxBytes) return std::unexpected(std::string(kFileTooLarge));
    text.append(piece);
    return {};
  });
  ::close(*fd);
  if (!read) return std::unexpected(fmt::format(fmt::runtime(kCouldNotReadFile), read.error()));
  // Checked on the whole text, because a character of several bytes may be split between two
  // pieces.
  if (!validate_utf8(text)) return std::unexpected(fmt::format(fmt::runtime(kCouldNotReadFile), kNotUtf8));
  return text;
}

}  // namespace

// Edits the text in place and stops at the first failure, leaving the earlier replacements in it.
// A caller must therefore discard the text on error, as patch_local_file does.
std::expected<std::size_t, std::string> apply_code_replacements(std::string& text,
                                                                const std::vector<CodeReplacement>& replacements) {
  std::size_t replaced = 0;
  for (const CodeReplacement& replacement : replacements) {
    if (replacement.old_text.empty()) return std::unexpected(std::string(kPatchOldTextEmpty));
    // Counted in the text as it stands now: with "a" to "b" followed by "b" to "c", the second one
    // finds what the first one wrote.
    const std::size_t count = count_occurrences(text, replacement.old_text);
    if (replacement.replace_all) {
      if (count == 0) return std::unexpected(std::string(kPatchOldTextMissing));
    } else if (count != 1) {
      // No match at all also ends here, reported as found 0.
      return std::unexpected(fmt::format(fmt::runtime(kPatchNotExactlyOnce), count));
    }
    replace_occurrences(text, replacement.old_text, replacement.new_text, replacement.replace_all);
    replaced += replacement.replace_all ? count : 1;
  }
  return replaced;
}

std::expected<nlohmann::json, std::string> patch_local_file(
    const FileAccessContext& context, std::string_view path, const std::optional<std::string>& expected_sha256,
    const std::vector<CodeReplacement>& replacements, const std::vector<TemporaryFileAccessGrant>& temporary_grants) {
  // Refused before the path is even resolved.
  if (replacements.empty()) return std::unexpected(std::string(kPatchNeedsReplacement));
  auto resolved = require_file_in_whitelisted_path(context, path, temporary_grants);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto authorized =
      authorize_local_paths(context, {LocalPathRequest{*resolved, FileAccessTier::Write, false}}, temporary_grants);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  PinnedPaths& pins = authorized->pins;

  auto previous = file_sha256_hex(pins, *resolved);
  if (!previous) return std::unexpected(std::move(previous.error()));
  // A missing digest becomes an empty one, which the check refuses, so a patch always needs the
  // expected digest.
  auto same = check_expected_sha256(*previous, expected_sha256.value_or(std::string()));
  if (!same) return std::unexpected(std::move(same.error()));
  auto text = read_pinned_text(pins, *resolved);
  if (!text) return std::unexpected(std::move(text.error()));
  // Taken now because the replacements change the text's size in place.
  const std::size_t bytes_before = text->size();
  auto replaced = apply_code_replacements(*text, replacements);
  if (!replaced) return std::unexpected(std::move(replaced.error()));

  auto written = write_new_file_pinned(pins, *resolved, *text, false, true);
  if (!written) return std::unexpected(fmt::format(fmt::runtime(kCouldNotWritePatched), written.error()));
  // Read back from the file rather than hashed from memory. If this fails, the error is returned
  // although the write has already been done.
  auto after = file_sha256_hex(pins, *resolved);
  if (!after) return std::unexpected(std::move(after.error()));
  return nlohmann::json{
      {"ok", true},
      {"operation", "patched_file"},
      {"path", strip_verbatim_prefix(*resolved)},
      {"previousSha256", *previous},
      {"sha256", *after},
      {"replacementCount", *replaced},
      {"bytesBefore", bytes_before},
      {"bytesAfter", text->size()},
  };
}

}  // namespace morvane::file_access
