/*
 * Reads, writes and patches text files that a run names by a managed path, and reports each
 * outcome as JSON. Each operation first authorizes the path for reading or writing and keeps that
 * object to the end, because opens, digests and writes all go through its pins. Writes and patches
 * take the old digest before changing the file and read the new one back afterwards, so the caller
 * can pass it as the expected digest next time.
 */
#include "workspace/workspace_file_content.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "file_access/effective_access_roots.hpp"
#include "file_access/local_files/descriptor_chunks.hpp"
#include "file_access/local_files/local_file_digest.hpp"
#include "file_access/local_path_authorization.hpp"
#include "file_access/pinned_open.hpp"
#include "file_access/pinned_outputs.hpp"
#include "file_access/policy_path.hpp"
#include "utils/utf8.hpp"
#include "workspace/managed_file_access.hpp"
#include "workspace/text_typing.hpp"
#include "workspace/workspace_attachment_draft.hpp"

namespace morvane::workspace {

namespace fa = file_access;
using Error = std::unexpected<std::string>;

namespace {

// The whole managed file as UTF-8 text.
std::expected<std::string, std::string> read_managed_text(const ManagedFile& file) {
  // Errors name the logical path, the form the caller knows, rather than the absolute one.
  auto fail = [&](std::string_view why) {
    return Error(fmt::format(fmt::runtime(kCouldNotReadWorkspaceFile), file.resolved.logical_path, why));
  };
  auto fd = fa::open_pinned_file_read(file.authorization.pins, file.path);
  if (!fd) return fail(fd.error());
  // A patch holds the text and its result whole: bounded as local patching is.
  std::string text;
  auto read = fa::read_descriptor_chunks(*fd, [&](std::string_view piece) -> std::expected<void, std::string> {
    // Tested before appending, so the text never grows past the limit; a file of exactly
    // kPatchMaxBytes is accepted.
    if (text.size() + piece.size() > fa::kPatchMaxBytes) return Error(fa::kFileTooLarge);
    text.append(piece);
    return {};
  });
  ::close(*fd);
  // Looked at only after the descriptor is closed, so a failed read does not leave it open.
  if (!read) return fail(read.error());
  if (auto valid = check_utf8(text); !valid) return fail(valid.error());
  return text;
}

}  // namespace

std::expected<nlohmann::json, std::string> read_workspace_text_file(const MessageAttachmentService& service,
                                                                    const WorkspaceRunIds& run, std::string_view path,
                                                                    const fa::TextWindowRequest& window) {
  auto file = authorize_managed_file(service, run, path, fa::FileAccessTier::Read);
  if (!file) return Error(file.error());
  // A folder or other special file gets the same not-found answer as a missing one.
  if (!fa::is_pinned_regular_file(file->authorization.pins, file->path)) {
    return Error(fmt::format(fmt::runtime(kWorkspaceFileNotFoundAt), file->resolved.logical_path));
  }
  auto fail = [&](std::string_view why) {
    return Error(fmt::format(fmt::runtime(kCouldNotReadWorkspaceFile), file->resolved.logical_path, why));
  };
  auto fd = fa::open_pinned_file_read(file->authorization.pins, file->path);
  // An object that changed after it was pinned gets its own message; other open errors go through
  // fail.
  if (!fd && fa::is_pinned_object_changed(fd.error()))
    return Error(fmt::format(fmt::runtime(fa::kFileUnavailable), fa::strip_verbatim_prefix(file->path)));
  if (!fd) return fail(fd.error());
  // Streamed: only the window and the digest are held, whatever the size.
  const fa::TextWindowSource source{"read_file", fa::strip_verbatim_prefix(file->path), file->resolved.logical_path};
  // The reader wants plain error text, so the lambda builds the usual error and takes the string
  // out of it.
  auto result = fa::read_text_window_from(*fd, source, window, [&](std::string_view why) { return fail(why).error(); },
                                          service.file_access.read_digests.get());
  ::close(*fd);
  return result;
}

std::expected<WorkspaceWriteResult, std::string> write_workspace_file(
    const MessageAttachmentService& service, const WorkspaceRunIds& run, std::string_view path,
    std::string_view content, const std::optional<std::string>& expected_sha256, bool create_parents,
    bool overwrite) {
  auto file = authorize_managed_file(service, run, path, fa::FileAccessTier::Write);
  if (!file) return Error(file.error());
  fa::PinnedPaths& pins = file->authorization.pins;
  // Taken once, before any folder is made. The same answer decides the refusal, whether there is
  // an old digest, and whether the write may replace a file.
  const bool exists = fa::path_exists_no_follow(file->path);
  if (!overwrite && exists) {
    return Error(fmt::format(fmt::runtime(kWorkspaceFileExists), file->resolved.logical_path));
  }
  // The root path has no parent to create.
  if (create_parents && file->path != "/") {
    if (auto made = fa::create_pinned_folder(pins, fa::parent_path_of(file->path)); !made) return Error(made.error());
  }
  std::optional<std::string> previous;
  if (exists) {
    // Computed even without an expected digest, because the result reports it as previousSha256.
    auto digest = fa::file_sha256_hex(pins, file->path);
    if (!digest) return Error(digest.error());
    if (expected_sha256) {
      // A mismatch returns here, before the content is written, so the file keeps its old text.
      if (auto same = fa::check_expected_sha256(*digest, *expected_sha256); !same) return Error(same.error());
    }
    previous = std::move(*digest);
  }
  // Replacing is requested only when a file was found above; with overwrite set but no file there,
  // this is a plain creation.
  if (auto written = fa::write_new_file_pinned(pins, file->path, content, create_parents, overwrite && exists);
      !written) {
    return Error(written.error());
  }
  // Read back from the file instead of hashing the content in memory. An error from here on comes
  // after the file was written.
  auto digest = fa::file_sha256_hex(pins, file->path);
  if (!digest) return Error(digest.error());
  // The content is text whatever the name says, so an unknown extension falls back to plain text:
  // "a.md" gives text/markdown, "a.xyz" text/plain.
  const std::string mime = text_mime_for_extension(file->resolved.file_name).value_or("text/plain");

  WorkspaceWriteResult out;
  auto draft = managed_file_draft(file->resolved, mime, content.size(), *digest);
  if (!draft) return Error(draft.error());
  // Stored before the JSON is built, which takes its referenceUrl from it.
  out.draft = std::move(*draft);
  out.result = {
      {"ok", true},
      {"operation", previous ? "wrote_file" : "created_file"},
      {"root", file->resolved.root_kind},
      {"logicalPath", file->resolved.logical_path},
      {"displayName", file->resolved.file_name},
      {"mimeType", mime},
      {"sizeBytes", content.size()},
      {"previousSha256", previous ? nlohmann::json(*previous) : nlohmann::json(nullptr)},
      {"sha256", *digest},
      {"referenceUrl", out.draft ? nlohmann::json(out.draft->reference_url) : nlohmann::json(nullptr)},
  };
  return out;
}

// Works on an existing regular file only and creates nothing. The expected digest is required
// here, so the replacements apply to the content the caller last saw.
std::expected<nlohmann::json, std::string> patch_workspace_file(
    const MessageAttachmentService& service, const WorkspaceRunIds& run, std::string_view path,
    std::string_view expected_sha256, const std::vector<fa::CodeReplacement>& replacements) {
  auto file = authorize_managed_file(service, run, path, fa::FileAccessTier::Write);
  if (!file) return Error(file.error());
  fa::PinnedPaths& pins = file->authorization.pins;
  if (!fa::is_pinned_regular_file(pins, file->path)) {
    return Error(fmt::format(fmt::runtime(kWorkspaceFileNotFoundAt), file->resolved.logical_path));
  }
  auto before = fa::file_sha256_hex(pins, file->path);
  if (!before) return Error(before.error());
  // Compared before the text is loaded, so an outdated digest costs no further work.
  if (auto same = fa::check_expected_sha256(*before, expected_sha256); !same) return Error(same.error());
  auto text = read_managed_text(*file);
  if (!text) return Error(text.error());
  // Saved now because the replacements edit the text in place.
  const std::size_t bytes_before = text->size();
  auto count = fa::apply_code_replacements(*text, replacements);
  // If the replacements fail, only the copy in memory is dropped; nothing has been written yet.
  if (!count) return Error(count.error());
  // The flags mean no parent folders and replacing the existing file, whose presence was checked
  // above.
  if (auto written = fa::write_new_file_pinned(pins, file->path, *text, false, true); !written) {
    return Error(fmt::format(fmt::runtime(kCouldNotWriteWorkspaceFile), file->resolved.logical_path, written.error()));
  }
  auto after = fa::file_sha256_hex(pins, file->path);
  if (!after) return Error(after.error());
  return nlohmann::json{
      {"ok", true},
      {"operation", "patched_file"},
      {"root", file->resolved.root_kind},
      {"logicalPath", file->resolved.logical_path},
      {"previousSha256", *before},
      {"sha256", *after},
      {"replacementCount", *count},
      {"bytesBefore", bytes_before},
      {"bytesAfter", text->size()},
  };
}

}  // namespace morvane::workspace
