/*
 * Reads and saves Markdown files of a conversation's workspace. Both calls check the relative
 * path, resolve it in the thread's workspace, require a Markdown extension, get authorization and
 * open the file through the pins that came with it. A save then locks the file, reads it again,
 * compares versions and rewrites it through the same descriptor, putting the old content back if
 * the write fails.
 */
#include "workspace/workspace_markdown.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "file_access/local_files/descriptor_chunks.hpp"
#include "file_access/pinned_open.hpp"
#include "utils/markdown_save.hpp"
#include "utils/scoped_fd.hpp"
#include "utils/sha256.hpp"
#include "utils/system_error_text.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"
#include "workspace/managed_file_access.hpp"

namespace morvane::workspace {

namespace fa = file_access;
using Error = std::unexpected<std::string>;

namespace {

// Outer whitespace is refused rather than trimmed: a size that shrinks under trimming shows it. An
// empty path passes here and is left to the resolver.
std::expected<void, std::string> admit_relative_path(std::string_view relative_path) {
  if (!relative_path.empty() && relative_path.front() == '/') return Error(kRelativeWorkspacePathRequired);
  if (trim_unicode_whitespace(decode_utf8_lossy(relative_path)).size() != decode_utf8_lossy(relative_path).size()) {
    return Error(kRelativeWorkspacePathRequired);
  }
  return {};
}

// The extension is checked before authorization is asked for. The tier is what separates a read
// from a save.
std::expected<AuthorizedFile, std::string> resolve_markdown(const MessageAttachmentService& service,
                                                                std::string_view conversation_id,
                                                                std::string_view relative_path, fa::FileAccessTier tier) {
  auto file = resolve_thread_workspace_file(service, conversation_id, relative_path);
  if (!file) return Error(file.error());
  if (auto markdown = require_markdown_extension(*file); !markdown) return Error(markdown.error());
  return authorize_resolved_file(service, *file, tier);
}

}  // namespace

std::expected<WorkspaceMarkdownDocument, std::string> read_markdown_document_contents(int fd) {
  // The extra byte tells a file of exactly 1048576 bytes, which is accepted, from a longer one.
  auto read = fa::read_descriptor_prefix(fd, kMarkdownMaxBytes + 1);
  if (!read) return Error(read.error());
  std::string bytes = std::move(*read);
  if (bytes.size() > kMarkdownMaxBytes) return Error(kMarkdownFileTooLarge);
  std::string version = sha256_hex(bytes);
  if (!validate_utf8(bytes)) return Error(kMarkdownNotUtf8);
  return WorkspaceMarkdownDocument{std::move(bytes), std::move(version)};
}

std::expected<WorkspaceMarkdownDocument, std::string> read_workspace_markdown_file(
    const MessageAttachmentService& service, std::string_view conversation_id, std::string_view relative_path) {
  if (auto admitted = admit_relative_path(relative_path); !admitted) return Error(admitted.error());
  auto file = resolve_markdown(service, conversation_id, relative_path, fa::FileAccessTier::Read);
  if (!file) return Error(file.error());
  auto opened = fa::open_pinned_file_read(file->authorization.pins, file->path);
  if (!opened) return Error(opened.error());
  ScopedFd in(*opened);
  return read_markdown_document_contents(in.get());
}

std::expected<WorkspaceMarkdownDocument, std::string> save_workspace_markdown_file(
    const MessageAttachmentService& service, std::string_view conversation_id, std::string_view relative_path,
    std::string_view content, std::string_view expected_version) {
  if (auto admitted = admit_relative_path(relative_path); !admitted) return Error(admitted.error());
  if (content.size() > kMarkdownMaxBytes) return Error(kMarkdownContentTooLarge);
  auto file = resolve_markdown(service, conversation_id, relative_path, fa::FileAccessTier::Write);
  if (!file) return Error(file.error());
  // One read-write descriptor serves the lock, the second read and the rewrite, so the path is not
  // looked up again between them.
  auto opened = fa::open_pinned_path(file->authorization.pins, file->path, O_RDWR);
  if (!opened) return Error(cannot_save_file_error(opened.error()));
  ScopedFd handle(*opened);
  // The lock comes before the comparison, so that another save taking the same lock cannot write
  // between the check and the rewrite.
  if (auto locked = try_lock_exclusive(handle.get()); !locked) return Error(locked.error());
  auto current = read_markdown_document_contents(handle.get());
  if (!current) return Error(current.error());
  if (current->version != expected_version) return Error(kMarkdownChanged);
  if (auto written = rewrite_file_contents(handle.get(), content); !written) {
    const std::string write_error = written.error().message();
    // The content read under the lock is still in memory and is the version the edit began from,
    // so it can be written back.
    auto restored = rewrite_file_contents(handle.get(), current->content);
    if (restored) return Error(fmt::format(fmt::runtime(kMarkdownRestored), write_error));
    return Error(fmt::format(fmt::runtime(kMarkdownNotRestored), write_error, restored.error().message()));
  }
  // The new version lets the caller save again without reading the file first.
  return WorkspaceMarkdownDocument{std::string(content), sha256_hex(content)};
}

}  // namespace morvane::workspace
