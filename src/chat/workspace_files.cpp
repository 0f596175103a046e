/*
 * Turns a conversation's workspace folder into a sorted file list, a bounded preview of one file,
 * or a path to open. Listing walks the folder with lstat and merges each regular file with the
 * attachment row stored under the same relative path. Previewing runs in a fixed order: check that
 * the conversation exists, resolve the path, authorize it for reading, then choose a reader by
 * extension. PDF and office files go to callbacks, while images and text are read here through a
 * descriptor opened with the authorization's pins. The functions keep no state between calls and
 * report failures as error strings.
 */
#include "chat/workspace_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "chat/attachment_lookups.hpp"
#include "db/db_facade.hpp"
#include "file_access/local_files/descriptor_chunks.hpp"
#include "file_access/pinned_open.hpp"
#include "utils/base64.hpp"
#include "utils/saturating.hpp"
#include "utils/scoped_fd.hpp"
#include "utils/system_error_text.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"
#include "workspace/managed_file_access.hpp"

namespace morvane::chat {

namespace fs = std::filesystem;
namespace fa = file_access;
using Error = std::unexpected<std::string>;

namespace {

// Lower-case extensions without the dot. The array size must equal the number of entries: a larger
// one would leave empty strings at the end, which would match the empty extension and turn every
// file without one into text.
constexpr std::array<std::string_view, 36> kTextLike{
    "c",   "h",   "md",  "rs",  "ts",  "js",  "py",  "go",  "kt",   "cc",   "cs",   "sh",   "txt",
    "log", "yml", "xml", "css", "tsx", "jsx", "mjs", "cjs", "php",  "cpp",  "hpp",  "ps1",  "sql",
    "ini", "cfg", "json", "yaml", "toml", "html", "java", "conf", "swift", "markdown"};

// Takes what follows the last dot, so "notes.tar.GZ" gives "gz". A leading dot does not count, so
// ".profile" has no extension. An empty result matches none of the tables and ends as
// application/octet-stream with preview kind "unsupported".
std::string lower_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  const std::string extension = name.substr(dot + 1);
  if (!validate_utf8(extension)) return {};
  return ascii_lower(extension);
}

// Applies only to files without an attachment row. The result can differ from the preview kind: a
// csv file is "text" here because its MIME type is text/csv, yet previews as "spreadsheet".
std::string media_kind_of_mime(std::string_view mime) {
  if (mime.starts_with("text/")) return "text";
  if (mime.starts_with("image/")) return "image";
  if (mime == "application/pdf") return "pdf";
  return "file";
}

// Whole seconds since the Unix epoch in decimal, with the fraction dropped; a time before 1970
// gives an empty string.
std::string modified_at_text(const struct stat& info) {
  if (info.st_mtim.tv_sec < 0) return {};
  return std::to_string(info.st_mtim.tv_sec);
}

// Names, MIME type and media kind come from the attachment row when one exists, otherwise from the
// file name. Size, time and preview kind come from the file itself in both cases, so a row cannot
// change which preview is offered.
records::WorkspaceFileRecord describe_file(const std::string& relative, const fs::path& path, const struct stat& info,
                                           const WorkspaceMetadataMap& attachments) {
  const std::string extension = lower_extension(path);
  records::WorkspaceFileRecord entry;
  entry.relative_path = relative;
  // The lookup works only while the keys have the form built by the walk: relative to the
  // workspace folder, with "/" between parts and no leading slash.
  if (auto found = attachments.find(relative); found != attachments.end()) {
    const AttachmentMetadataRow& row = found->second;
    entry.display_name = row.display_name;
    entry.mime_type = row.mime_type;
    entry.media_kind = row.media_kind;
    entry.classification = row.source_kind == "user_upload"        ? "input"
                           : row.source_kind == "workspace_thread" ? "generated"
                                                                   : "attachment";
    // A "workspace_thread" row shows its source id as the logical path when it has one; other rows
    // keep the path within the folder.
    entry.logical_path =
        row.source_kind == "workspace_thread" && row.source_id ? *row.source_id : relative;
  } else {
    entry.display_name = decode_utf8_lossy(path.filename().string());
    entry.classification = "workspace";
    entry.mime_type = attachment_mime_type(extension);
    entry.media_kind = media_kind_of_mime(entry.mime_type);
    entry.logical_path = relative;
  }
  entry.size_bytes = static_cast<std::uint64_t>(info.st_size);
  entry.modified_at = modified_at_text(info);
  entry.preview_kind = workspace_preview_kind(extension);
  return entry;
}

// Depth first; a link is never listed nor entered, whatever it points at.
std::expected<void, std::string> collect_workspace_files(const fs::path& folder, const std::string& prefix,
                                                         const WorkspaceMetadataMap& attachments,
                                                         std::vector<records::WorkspaceFileRecord>& out) {
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return Error(ec.message());
  // When increment fails it sets ec and the iterator becomes the end iterator, so the loop stops
  // quietly. The check after the loop is what turns a half-read folder into an error instead of a
  // short list.
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    const fs::path path = entries->path();
    struct stat info {};
    // lstat describes the entry itself; stat would follow a link and the S_ISLNK test below could
    // not match. One entry that cannot be examined ends the whole walk with an error.
    if (::lstat(path.c_str(), &info) != 0) return Error(system_error_text(errno));
    const std::string relative = prefix + decode_utf8_lossy(path.filename().string());
    if (S_ISLNK(info.st_mode)) continue;
    if (S_ISDIR(info.st_mode)) {
      // The slash is added here, so a file "b.txt" in folder "a" gets prefix "a/" and is recorded
      // as "a/b.txt".
      if (auto walked = collect_workspace_files(path, relative + "/", attachments, out); !walked) return walked;
      continue;
    }
    // A hard-link alias is refused by every other file command: not listed either.
    if (S_ISREG(info.st_mode) && info.st_nlink == 1) out.push_back(describe_file(relative, path, info, attachments));
  }
  if (ec) return Error(ec.message());
  return {};
}

// The truncated flag is set only after a character beyond the window has been seen, so a text that
// ends exactly at the limit is not marked.
struct TextWindow {
  std::string content;
  bool truncated = false;
};

// Decodes lossily from the start of the file up to character offset + limit,
// one character further to learn whether the text goes on, and no further.
std::expected<TextWindow, std::string> read_text_window(int fd, std::uint64_t offset, std::uint64_t limit) {
  // Saturating, because a huge offset plus the limit would otherwise wrap to a small end and stop
  // the read too early. With offset 2 and limit 3 the end is 5: "héllo!" gives "llo" and
  // truncated, since "!" has index 5, while "héllo" gives "llo" without it.
  const std::uint64_t end = saturating_add(offset, limit);
  TextWindow window;
  std::string pending;
  std::array<char, 64 * 1024> chunk{};
  std::uint64_t index = 0;
  bool at_end = false;
  while (!at_end) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(system_error_text(errno));
    }
    // The empty read still passes through the loop below once more, so that bytes of an unfinished
    // character left at the end of the file are handled instead of waiting for more input.
    at_end = n == 0;
    pending.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t pos = 0;
    while (pos < pending.size()) {
      const Utf8Step step = scan_utf8(pending, pos);
      // A character cut by the chunk's end waits for the next chunk.
      if (step.kind == Utf8Step::Kind::incomplete && !at_end) break;
      // Tested before the character is used: getting here with index at the end proves that at
      // least one more character exists.
      if (index >= end) {
        window.truncated = true;
        return window;
      }
      // Characters before the offset are decoded and counted but not kept, because a character
      // offset cannot be turned into a byte position without scanning.
      if (index >= offset) {
        if (step.kind == Utf8Step::Kind::scalar) {
          window.content.append(pending, pos, step.length);
        } else {
          // A malformed sequence counts as one character, just like a valid one, so offsets stay
          // consistent between successive windows.
          append_utf8(window.content, U'\uFFFD');
        }
      }
      ++index;
      pos += step.length;
    }
    // Drops the consumed bytes and keeps only a character cut by the chunk's end, so pending does
    // not grow with the file.
    pending.erase(0, pos);
  }
  return window;
}

// A normal result, not an error: the caller receives JSON with a reason to show.
nlohmann::json unsupported_preview(std::string_view reason) {
  return nlohmann::json{{"kind", "unsupported"}, {"reason", reason}};
}

}  // namespace

std::expected<void, std::string> ensure_workspace_conversation(const db::DbHandle& db,
                                                               std::string_view conversation_id) {
  return db::db_read(db, kOpEnsureConversation, std::string(conversation_id),
                     [id = std::string(conversation_id)](db::Transaction& tx) { return ensure_conversation_exists(tx, id); });
}

std::string attachment_mime_type(std::string_view extension) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kTypes{{
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"csv", "text/csv"},
      {"tsv", "text/tab-separated-values"},
      {"xls", "application/vnd.ms-excel"},
      {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {"doc", "application/msword"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  }};
  // The table comes first, then the text-like list as text/plain. Matching is exact, so the
  // extension must already be lower case.
  for (const auto& [known, mime] : kTypes) {
    if (known == extension) return std::string(mime);
  }
  if (is_text_like_extension(extension)) return "text/plain";
  return "application/octet-stream";
}

bool is_text_like_extension(std::string_view extension) {
  return std::find(kTextLike.begin(), kTextLike.end(), extension) != kTextLike.end();
}

// The result picks the branch in preview_workspace_file; a kind added here without a branch there
// ends in the kNoBoundedPreview answer.
std::string workspace_preview_kind(std::string_view extension) {
  if (extension == "pdf") return "pdf";
  if (extension == "png" || extension == "jpg" || extension == "jpeg" || extension == "gif" || extension == "webp") {
    return "image";
  }
  if (extension == "csv" || extension == "tsv" || extension == "xls" || extension == "ods" || extension == "xlsx" ||
      extension == "xlsb") {
    return "spreadsheet";
  }
  if (extension == "doc" || extension == "docx") return "document";
  if (extension == "ppt" || extension == "pptx") return "presentation";
  if (is_text_like_extension(extension)) return "text";
  return "unsupported";
}

std::expected<std::vector<records::WorkspaceFileRecord>, std::string> list_workspace_file_metadata(
    const db::DbHandle& db, const workspace::MessageAttachmentService& service, std::string_view conversation_id) {
  if (auto exists = ensure_workspace_conversation(db, conversation_id); !exists) return Error(exists.error());
  auto folder = workspace::thread_workspace_folder(service, conversation_id);
  if (!folder) return Error(folder.error());
  struct stat info {};
  // Any lstat failure, a link in place of the folder, or a non-folder gives an empty list, before
  // attachment rows are read.
  if (::lstat(folder->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::vector<records::WorkspaceFileRecord>{};
  auto attachments = db::db_read(db, kOpWorkspaceMetadata, std::string(conversation_id),
                                 [id = std::string(conversation_id)](db::Transaction& tx) {
                                   return list_workspace_attachment_metadata(tx, id);
                                 });
  if (!attachments) return Error(attachments.error());
  std::vector<records::WorkspaceFileRecord> out;
  if (auto walked = collect_workspace_files(*folder, "", *attachments, out); !walked) return Error(walked.error());
  std::vector<std::pair<std::string, records::WorkspaceFileRecord>> keyed;
  keyed.reserve(out.size());
  // The key is computed before the move takes effect: std::move is only a cast, and the pair is
  // built after both arguments have been evaluated.
  for (auto& entry : out) keyed.emplace_back(unicode_lower(entry.relative_path), std::move(entry));
  // Directory order is unspecified, so the list is sorted without regard to case: "a.txt" comes
  // before "B.txt". Paths that differ only in case share a key and keep their walk order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<records::WorkspaceFileRecord> sorted;
  sorted.reserve(keyed.size());
  for (auto& [key, entry] : keyed) sorted.push_back(std::move(entry));
  return sorted;
}

std::expected<nlohmann::json, std::string> preview_workspace_file(const db::DbHandle& db,
                                                                  const workspace::MessageAttachmentService& service,
                                                                  std::string_view conversation_id,
                                                                  std::string_view relative_path,
                                                                  const records::WorkspaceFilePreviewOptions& options,
                                                                  const PdfPagePreviewer& pdf,
                                                                  const OfficePreviewer& office) {
  if (auto exists = ensure_workspace_conversation(db, conversation_id); !exists) return Error(exists.error());
  auto file = workspace::resolve_thread_workspace_file(service, conversation_id, relative_path);
  if (!file) return Error(file.error());
  auto authorized = workspace::authorize_resolved_file(service, *file, fa::FileAccessTier::Read);
  if (!authorized) return Error(authorized.error());
  const std::string extension = lower_extension(*file);
  const std::string kind = workspace_preview_kind(extension);
  // Without a callback the kind falls through to the kNoBoundedPreview answer below.
  if (kind == "pdf" && pdf) {
    const std::uint64_t page = options.page_number.value_or(0);
    // Clamped while still signed: -1 becomes 256, whereas casting first would make it a huge
    // number. 5000 becomes 2400.
    const std::uint32_t max_dimension =
        options.max_dimension ? static_cast<std::uint32_t>(std::clamp<std::int32_t>(*options.max_dimension, 256, 2400))
                              : kPdfPreviewDefaultDimension;
    // Pages are 1-based in the options and 0-based for the reader: 3 becomes 2. A missing page or
    // 0 means the first one, and the test keeps the unsigned subtraction from wrapping.
    auto read = pdf(authorized->path, authorized->authorization.pins, page > 0 ? page - 1 : 0, max_dimension);
    if (!read) return Error(read.error());
    return nlohmann::json{{"kind", "pdf"}, {"payload", std::move(*read)}};
  }
  if ((kind == "spreadsheet" || kind == "document" || kind == "presentation") && office) {
    const std::uint64_t page = options.page_number.value_or(0);
    // One argument set serves all three office kinds. A limit of 0 is raised to 1, and page 2
    // gives offsetSlides 1, so up to 20 slides are asked for from the second one on.
    const nlohmann::json arguments = {
        {"offsetCharacters", options.offset_characters.value_or(0)},
        {"limitCharacters", std::clamp<std::uint64_t>(options.limit_characters.value_or(100'000), 1, 200'000)},
        {"sheet", options.sheet ? nlohmann::json(*options.sheet) : nlohmann::json(nullptr)},
        {"range", options.range ? nlohmann::json(*options.range) : nlohmann::json(nullptr)},
        {"offsetSlides", page > 0 ? page - 1 : 0},
        {"limitSlides", 20}};
    auto read = office(authorized->path, authorized->authorization.pins, arguments);
    // A file the reader refuses is no failure of the preview.
    if (!read) return unsupported_preview(read.error());
    // The reader's own kind wins over the one guessed from the extension; anything other than the
    // two named kinds is reported as "document".
    const std::string shown = read->first == "spreadsheet" || read->first == "presentation" ? read->first : "document";
    return nlohmann::json{{"kind", shown}, {"payload", std::move(read->second)}};
  }
  if (kind != "image" && kind != "text") return unsupported_preview(kNoBoundedPreview);
  auto opened = fa::open_pinned_file_read(authorized->authorization.pins, authorized->path);
  if (!opened) return Error(opened.error());
  ScopedFd in(*opened);
  struct stat info {};
  // Measured on the open descriptor, so the size belongs to the very file that is read, even if
  // the path is replaced meanwhile.
  if (::fstat(in.get(), &info) != 0) return Error(system_error_text(errno));
  if (kind == "image") {
    // Must precede the read, which asks for the full file size. Exactly 32 MiB still passes.
    if (static_cast<std::uint64_t>(info.st_size) > kImagePreviewMaxBytes) return unsupported_preview(kImageTooLargeForPreview);
    auto bytes = fa::read_descriptor_prefix(in.get(), static_cast<std::size_t>(info.st_size));
    if (!bytes) return Error(bytes.error());
    return nlohmann::json{{"kind", "image"},
                          {"dataUrl", "data:" + attachment_mime_type(extension) + ";base64," + base64_encode(*bytes)}};
  }
  const std::uint64_t offset = options.offset_characters.value_or(0);
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(options.limit_characters.value_or(kTextPreviewDefaultCharacters), 1,
                                kTextPreviewMaxCharacters);
  // An offset past the end of the text is no error: the content is empty and truncated is false.
  auto window = read_text_window(in.get(), offset, limit);
  if (!window) return Error(window.error());
  return nlohmann::json{
      {"kind", "text"}, {"content", std::move(window->content)}, {"truncated", window->truncated}, {"language", extension}};
}

std::expected<std::string, std::string> resolve_workspace_file_to_open(const db::DbHandle& db,
                                                                       const workspace::MessageAttachmentService& service,
                                                                       std::string_view conversation_id,
                                                                       std::string_view relative_path) {
  // Only resolves the path; nothing is opened or authorized for reading here.
  if (auto exists = ensure_workspace_conversation(db, conversation_id); !exists) return Error(exists.error());
  auto file = workspace::resolve_thread_workspace_file(service, conversation_id, relative_path);
  if (!file) return Error(file.error());
  return file->string();
}

std::expected<std::string, std::string> resolve_attachment_file_to_open(const db::DbHandle& db,
                                                                        const workspace::MessageAttachmentService& service,
                                                                        std::string_view attachment_id) {
  // Looked up by attachment id alone, with no conversation check. The stored path is relative and
  // is then resolved against the service's files root.
  auto relative = db::db_read(db, kOpOpenAttachmentLookup, std::string(attachment_id),
                              [id = std::string(attachment_id)](db::Transaction& tx) {
                                return lookup_attachment_relative_path(tx, id);
                              });
  if (!relative) return Error(relative.error());
  auto file = resolve_attachment_file(service.files_root, *relative);
  if (!file) return Error(file.error());
  return file->string();
}

}  // namespace morvane::chat
