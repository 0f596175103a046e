/*
 * Brings attachments into the files root and takes abandoned ones out again. For a user's file,
 * ingest_user_upload reads the source into memory, picks a type from content and name, and passes
 * both to store_message_attachment, which checks the type against the content, writes the copy and
 * returns a draft describing it. Nothing here saves the draft: the file is on disk before its
 * record exists, so a caller that gives the message up must hand the drafts to
 * remove_abandoned_attachments.
 */
#include "workspace/attachment_upload.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "file_access/local_files/descriptor_chunks.hpp"
#include "file_access/policy_path.hpp"
#include "utils/descriptor_write.hpp"
#include "utils/ids.hpp"
#include "utils/scoped_fd.hpp"
#include "utils/sha256.hpp"
#include "utils/system_error_text.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"
#include "utils/utf8.hpp"
#include "workspace/attachment_payload.hpp"
#include "workspace/attachment_reference.hpp"
#include "workspace/text_typing.hpp"
#include "workspace/workspace_attachment_draft.hpp"
#include "workspace/workspace_relative_path.hpp"

namespace morvane::workspace {

namespace fs = std::filesystem;
using Error = std::unexpected<std::string>;

namespace {

std::string too_large_text() { return fmt::format(fmt::runtime(kAttachmentTooLarge), kAttachmentMaxBytes >> 20); }

std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes an existing entry of that name, a link included, an error instead of something to
  // overwrite. Mode 0600 keeps the copy to its owner.
  ScopedFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return Error(system_error_text(errno));
  return write_all(out.get(), bytes);
}

// A file of the kernel's or the devices' trees, wherever the path led: they
// show the process itself (its environment, its memory) and are never a
// document the user picked.
bool system_file(int fd) {
  struct statfs fs_info {};
  // Asked of the open descriptor, so the answer concerns the file that will be read even if the
  // path changes meanwhile.
  if (::fstatfs(fd, &fs_info) == 0 && (fs_info.f_type == PROC_SUPER_MAGIC || fs_info.f_type == SYSFS_MAGIC))
    return true;
  std::error_code ec;
  // The kernel's link for the descriptor gives the path with symbolic links resolved. This second
  // test is needed for /dev, whose file system type is not one of the two above.
  const std::string resolved = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec).string();
  if (ec) return false;
  // The closing slashes keep a folder such as "/development" from matching "/dev/".
  return std::ranges::any_of(std::array<std::string_view, 3>{"/proc/", "/sys/", "/dev/"},
                             [&](std::string_view root) { return resolved.starts_with(root); });
}

// Opens without waiting (a FIFO would block the open), then admits only a
// regular file within the limit and reads at most one byte past it.
std::expected<std::string, std::string> read_upload_source(std::string_view source_path) {
  const std::string path(source_path);
  ScopedFd in(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return Error(system_error_text(errno));
  // Comes before the regular-file test, because files under /proc report themselves as regular,
  // often with size 0.
  if (system_file(in.get())) return Error(fmt::format(fmt::runtime(kAttachmentSystemFile), path));
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return Error(system_error_text(errno));
  if (!S_ISREG(info.st_mode)) return Error(fmt::format(fmt::runtime(kAttachmentNotRegular), path));
  if (static_cast<std::uint64_t>(info.st_size) > kAttachmentMaxBytes) return Error(too_large_text());
  // One byte past the limit tells a file that grew since the stat.
  auto bytes = file_access::read_descriptor_prefix(in.get(), kAttachmentMaxBytes + 1,
                                                   static_cast<std::size_t>(info.st_size));
  if (!bytes) return Error(bytes.error());
  if (bytes->size() > kAttachmentMaxBytes) return Error(too_large_text());
  return std::move(*bytes);
}

std::optional<std::string> upload_file_name(std::string_view source_path) {
  // filename() of "docs/" is empty; then, as for a name that is not UTF-8, the stored file is
  // named from its id and type.
  const fs::path name = fs::path(std::string(source_path)).filename();
  const std::string text = name.string();
  if (text.empty() || text == "." || text == ".." || !validate_utf8(text)) return std::nullopt;
  return text;
}

bool looks_like_plain_text(std::string_view bytes) {
  // UTF-16 with a byte-order mark cannot be mistaken for UTF-8, since the bytes FF and FE occur in
  // no valid UTF-8.
  if (validate_utf8(bytes)) return is_plain_text(bytes);
  return decode_utf16_text(bytes, Utf16Order::little_endian).has_value() ||
         decode_utf16_text(bytes, Utf16Order::big_endian).has_value();
}

std::string choose_upload_mime(std::string_view bytes, const std::optional<std::string>& file_name) {
  // The signature comes first because a PDF may be all ASCII and would otherwise pass as text.
  if (auto detected = detect_payload_mime(bytes)) return *detected;
  if (bytes.empty() || looks_like_plain_text(bytes)) {
    if (file_name) {
      if (auto typed = text_mime_for_extension(*file_name)) return *typed;
    }
    return "text/plain";
  }
  // A ".png" name over unrecognised bytes gives image/png here, and store_message_attachment then
  // refuses it for its missing signature.
  return file_name ? binary_mime_for_file_name(*file_name) : std::string("application/octet-stream");
}

}  // namespace

std::expected<records::MessageAttachmentDraft, std::string> store_message_attachment(
    const MessageAttachmentService& service, std::string_view conversation_id, std::string_view message_id,
    const AttachmentUpload& upload) {
  // Both ids are checked before anything touches the disk; the conversation id becomes a folder
  // name below.
  if (auto ok = validate_path_segment(conversation_id); !ok) return Error(ok.error());
  if (auto ok = validate_path_segment(message_id); !ok) return Error(ok.error());
  // " Image/PNG " becomes "image/png", the spelling detect_payload_mime uses, so the comparison
  // below can be exact.
  const std::string declared = ascii_lower(trim_unicode_whitespace(decode_utf8_lossy(upload.mime_type)));
  if (declared.empty()) return Error(kAttachmentMimeMissing);
  if (upload.payload.empty()) return Error(kAttachmentPayloadEmpty);
  if (upload.payload.size() > kAttachmentMaxBytes) return Error(too_large_text());
  // A recognised signature must agree with the declared type, so PNG bytes declared as text/plain
  // are refused; audio/wave counts as audio/wav. Without a signature, images and PDFs are refused
  // and other types are taken as declared.
  if (auto detected = detect_payload_mime(upload.payload)) {
    const bool same = *detected == declared || (*detected == "audio/wav" && declared == "audio/wave");
    if (!same) return Error(fmt::format(fmt::runtime(kAttachmentMimeMismatch), declared, *detected));
  } else if (declared.starts_with("image/") || declared == "application/pdf") {
    return Error(kAttachmentNoSignature);
  }
  const std::string id = new_prefixed_id("att");
  std::string file_name = upload.display_name ? sanitize_file_name(*upload.display_name) : std::string();
  if (file_name.empty()) file_name = fmt::format("{}.{}", id, stored_extension_for_mime(declared));
  // The id in front keeps two files of the same name apart within one conversation folder.
  const std::string stored_name = fmt::format("{}-{}", id, file_name);

  const fs::path folder = service.files_root / "workspace" / std::string(conversation_id);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error(ec.message());
  const fs::path stored = folder / stored_name;
  if (auto written = write_new_file(stored, upload.payload); !written) return Error(written.error());

  auto now = utc_timestamp_now();
  if (!now) return Error(now.error());
  const nlohmann::json metadata{
      {"declaredMimeType", declared},
      {"displayPath", file_access::strip_verbatim_prefix(stored)},
      {"source", upload.source_metadata},
  };
  records::MessageAttachmentDraft draft;
  draft.id = id;
  draft.source_kind = upload.source_kind;
  draft.source_id = upload.source_id;
  if (upload.source_index) draft.source_index = static_cast<std::int64_t>(*upload.source_index);
  draft.display_name = file_name;
  draft.media_kind = attachment_media_kind(declared);
  draft.mime_type = declared;
  draft.sha256 = sha256_hex(upload.payload);
  draft.size_bytes = static_cast<std::int64_t>(upload.payload.size());
  // Has to name the same file as `stored`, relative to files_root, since
  // remove_abandoned_attachments finds the copy through it.
  draft.relative_path = fmt::format("workspace/{}/{}", conversation_id, stored_name);
  draft.reference_url = attachment_reference_url(conversation_id, id);
  draft.model_supported = is_model_supported_image(declared);
  // A source path may hold bytes that are not UTF-8; with the replace handler, dump substitutes
  // them instead of throwing.
  draft.metadata_json = metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  draft.created_at = std::move(*now);
  return draft;
}

std::expected<records::MessageAttachmentDraft, std::string> ingest_user_upload(
    const MessageAttachmentService& service, std::string_view conversation_id, std::string_view message_id,
    std::string_view source_path, std::uint64_t source_index, std::uint64_t max_text_bytes) {
  if (contains_control_character(source_path)) return Error(kAttachmentSourceControl);
  auto bytes = read_upload_source(source_path);
  if (!bytes) return Error(bytes.error());
  const auto file_name = upload_file_name(source_path);
  // Size is tested first, so smaller files skip the text scan here. Content with a signature is
  // exempt from this limit, as is other binary data.
  if (bytes->size() > max_text_bytes && !detect_payload_mime(*bytes) && looks_like_plain_text(*bytes))
    return Error(fmt::format(fmt::runtime(kAttachmentExceedsContext), file_name.value_or(std::string(source_path))));
  AttachmentUpload upload;
  upload.source_index = source_index;
  upload.source_kind = kSourceUserUpload;
  // The type has to be chosen before the bytes are moved into the payload.
  upload.mime_type = choose_upload_mime(*bytes, file_name);
  upload.payload = std::move(*bytes);
  upload.display_name = file_name;
  upload.source_metadata = nlohmann::json{{"sourcePath", std::string(source_path)}};
  return store_message_attachment(service, conversation_id, message_id, upload);
}

std::expected<void, std::string> remove_abandoned_attachments(
    const MessageAttachmentService& service, const std::vector<records::MessageAttachmentDraft>& drafts) {
  std::vector<std::string> problems;
  for (const auto& draft : drafts) {
    // The draft's path is checked again before deletion, so one that is absolute or holds ".." is
    // reported and not unlinked.
    auto path = resolve_attachment_storage_path(service.files_root, draft.relative_path);
    if (!path) {
      problems.push_back(path.error());
      continue;
    }
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      problems.push_back(fmt::format(fmt::runtime(kCouldNotRemoveAbandoned), path->string(), system_error_text(errno)));
    }
  }
  if (problems.empty()) return {};
  return Error(fmt::format("{}", fmt::join(problems, "; ")));
}

}  // namespace morvane::workspace
