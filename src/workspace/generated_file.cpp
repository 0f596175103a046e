/*
 * Stores a tool's binary output as a new managed file and describes it twice: as an attachment
 * draft and as a JSON result. The path is authorized for writing first, and the pins from that
 * authorization are then used to make the parent folder, write the bytes and hash the file. The
 * first step that fails ends the call with its error text.
 */
#include "workspace/generated_file.hpp"

#include <fmt/format.h>

#include "file_access/local_files/local_file_digest.hpp"
#include "file_access/pinned_outputs.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"
#include "workspace/managed_file_access.hpp"
#include "workspace/workspace_attachment_draft.hpp"

namespace morvane::workspace {

namespace fa = file_access;
using Error = std::unexpected<std::string>;

std::string generated_file_mime(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  // A name without a dot gets an empty extension and so the generic type; "report.v2.PDF" yields
  // "PDF", which matches once lowercased.
  const std::string_view extension = dot == std::string_view::npos ? std::string_view{} : file_name.substr(dot + 1);
  if (check_utf8(extension)) {
    const std::string key = ascii_lower(extension);
    if (key == "pdf") return "application/pdf";
    if (key == "docx") return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    if (key == "xlsx") return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  }
  return "application/octet-stream";
}

std::expected<WorkspaceWriteResult, std::string> store_generated_file(const MessageAttachmentService& service,
                                                                      const WorkspaceRunIds& run,
                                                                      std::string_view path, std::string_view bytes) {
  // Checked before any path work: an oversized output costs nothing more.
  if (bytes.size() > kGeneratedFileMaxBytes) {
    // The shift turns the byte limit into the MB figure of the message: 104857600 >> 20 is 100. An
    // output of exactly that size is still accepted.
    return Error(fmt::format(fmt::runtime(kGeneratedFileTooLarge), kGeneratedFileMaxBytes >> 20));
  }
  auto file = authorize_managed_file(service, run, path, fa::FileAccessTier::Write);
  if (!file) return Error(file.error());
  // A reference, so the folder, write and hash steps below all work on the one set of pins held by
  // `file`.
  fa::PinnedPaths& pins = file->authorization.pins;
  if (fa::path_exists_no_follow(file->path)) {
    return Error(fmt::format(fmt::runtime(kWorkspaceFileExists), file->resolved.logical_path));
  }
  if (file->path == "/") return Error(kGeneratedFileNoParent);
  if (auto made = fa::create_pinned_folder(pins, fa::parent_path_of(file->path)); !made) return Error(made.error());
  // Created exclusively: a file that appeared since the check is never replaced.
  if (auto written = fa::write_new_file_pinned(pins, file->path, bytes, true, false); !written) {
    return Error(written.error());
  }
  // Hashed from the stored file, not from `bytes`, so the digest in both the draft and the result
  // describes what was read back.
  auto digest = fa::file_sha256_hex(pins, file->path);
  if (!digest) return Error(digest.error());
  const std::string mime = generated_file_mime(file->resolved.file_name);
  auto draft = managed_file_draft(file->resolved, mime, bytes.size(), *digest);
  if (!draft) return Error(draft.error());

  WorkspaceWriteResult out;
  out.draft = std::move(*draft);
  // Built after out.draft is set, because referenceUrl is read from it and becomes null when no
  // draft was made.
  out.result = {
      {"ok", true},
      {"operation", "created_binary_file"},
      {"logicalPath", file->resolved.logical_path},
      {"displayName", file->resolved.file_name},
      {"mimeType", mime},
      {"sizeBytes", bytes.size()},
      {"sha256", *digest},
      {"referenceUrl", out.draft ? nlohmann::json(out.draft->reference_url) : nlohmann::json(nullptr)},
  };
  return out;
}

}  // namespace morvane::workspace
