/*
 * Turns one conversation message into the content a model reads, plus one journal snapshot for
 * each attachment. Inline media in tool payloads is cut from the text and its images are passed on
 * as data URLs. Each attachment is then read from the store, checked against its recorded digest
 * and encoded as a snapshot, and depending on its type it is also shown as an image, inlined as
 * text or only named. Any attachment that cannot be read or does not match its digest fails the
 * whole message.
 */
#include "orchestrator/turn/message_attachments.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "documents/office/basic_readers.hpp"
#include "file_access/local_files/descriptor_chunks.hpp"
#include "utils/base64.hpp"
#include "utils/json/text_writer.hpp"
#include "utils/sha256.hpp"
#include "utils/system_error_text.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"
#include "workspace/attachment_payload.hpp"
#include "workspace/text_typing.hpp"
#include "workspace/workspace_relative_path.hpp"

namespace morvane::orchestrator::turn {
namespace {

bool is_pdf(const records::MessageAttachmentRecord& attachment) {
  return attachment.media_kind == "pdf" || attachment.mime_type == "application/pdf";
}

// UTF-16 without a byte-order mark, when its zero bytes (the high halves of
// Latin-script characters) all fall on one side of the units.
std::optional<std::string> unmarked_utf16_label(std::string_view bytes) {
  // UTF-16 units are two bytes each, so an odd length rules it out.
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::size_t even = 0, odd = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] == '\0') ++(i % 2 == 0 ? even : odd);
  // "Hi" in little-endian order is 48 00 69 00: the zeros sit at offsets 1 and 3, so odd is 2 and
  // even is 0. Zeros on both sides, or none at all, decide nothing.
  if (odd > 0 && even == 0) return "utf-16le";
  if (even > 0 && odd == 0) return "utf-16be";
  return std::nullopt;
}

}  // namespace

// The attempts run from the strictest to the most lenient, and the first text found wins. A
// byte-order mark or a clear zero pattern settles the encoding: if that decoding yields no text,
// the later ones are not tried.
std::optional<std::string> decode_attachment_text(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  // UTF-16 without a mark is valid UTF-8 too, but not plain text: read on.
  if (check_utf8(bytes))
    if (auto text = workspace::normalize_plain_text(bytes)) return text;
  if (bytes.starts_with("\xFF\xFE")) return workspace::decode_utf16_text(bytes, workspace::Utf16Order::little_endian);
  if (bytes.starts_with("\xFE\xFF")) return workspace::decode_utf16_text(bytes, workspace::Utf16Order::big_endian);
  if (auto order = unmarked_utf16_label(bytes)) {
    auto text = documents::decode_text_encoding(bytes, *order);
    return text ? workspace::normalize_plain_text(text->first) : std::nullopt;
  }
  // Anything else is read as the legacy single-byte encoding of the desktop;
  // the text test turns binary content away.
  auto legacy = documents::decode_text_encoding(bytes, std::string("windows-1252"));
  return legacy ? workspace::normalize_plain_text(legacy->first) : std::nullopt;
}

std::expected<std::string, std::string> read_attachment_snapshot(const workspace::MessageAttachmentService& store,
                                                                 std::string_view relative_path) {
  auto relative = workspace::normalize_workspace_relative_path(relative_path);
  if (!relative) return std::unexpected(std::move(relative.error()));
  const std::string path = (store.files_root / *relative).string();
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  std::string bytes;
  auto read = file_access::read_descriptor_chunks(fd, [&](std::string_view piece) -> std::expected<void, std::string> {
    bytes.append(piece);
    return {};
  });
  ::close(fd);
  // Checked only after the close, so a failed read releases the descriptor too.
  if (!read) return std::unexpected(std::move(read.error()));
  return bytes;
}

// Walks the whole value in place, at any depth, and leaves every other member as it was. A block
// needs only a matching type and string data; its mimeType is not looked at.
bool redact_inline_media(nlohmann::json& value) {
  bool replaced = false;
  if (value.is_array()) {
    // The call stands left of the "or" on purpose: the other way round, the first replacement
    // would short-circuit and leave the later items unredacted.
    for (auto& item : value) replaced = redact_inline_media(item) || replaced;
  } else if (value.is_object()) {
    const auto type = value.find("type");
    const auto data = value.find("data");
    if (type != value.end() && type->is_string() && (*type == "image" || *type == "audio") && data != value.end() &&
        data->is_string()) {
      *data = std::string(inline_media_redaction);
      replaced = true;
    }
    for (auto& [key, member] : value.items()) replaced = redact_inline_media(member) || replaced;
  }
  return replaced;
}

// Walks the value depth first and collects URLs in the order found. Unlike the redaction, it takes
// images only and requires an image mimeType.
void media_block_to_data_url(const nlohmann::json& value, std::vector<std::string>& urls) {
  if (value.is_array()) {
    for (const auto& item : value) media_block_to_data_url(item, urls);
    return;
  }
  if (!value.is_object()) return;
  const auto type = value.find("type");
  const auto mime = value.find("mimeType");
  const auto data = value.find("data");
  if (type != value.end() && *type == "image" && mime != value.end() && mime->is_string() &&
      mime->get_ref<const std::string&>().starts_with("image/") && data != value.end() && data->is_string()) {
    const std::string_view text = data->get_ref<const std::string&>();
    const std::string_view trimmed = trim_unicode_whitespace(text);
    // Blank data gives no URL. Data that already starts with "data:" is kept as it stands;
    // otherwise the URL is built, so "image/png" with " QUJD " gives "data:image/png;base64,QUJD".
    if (!trimmed.empty()) {
      const std::string_view leading = text.substr(text.find_first_not_of(" \t\r\n\f\v"));
      if (leading.starts_with("data:"))
        urls.emplace_back(text);
      else
        urls.push_back(fmt::format("data:{};base64,{}", mime->get_ref<const std::string&>(), trimmed));
    }
  }
  for (const auto& [key, member] : value.items()) media_block_to_data_url(member, urls);
}

std::expected<RenderedMessage, std::string> render_message_attachments(
    const std::optional<workspace::MessageAttachmentService>& store, const records::MessageRecord& message) {
  RenderedMessage rendered;
  // Content stays empty here, which gather_admission_events takes as a message to skip.
  if (trim_unicode_whitespace(message.content).empty() && message.attachments.empty()) return rendered;
  // Every role other than assistant is shown to the model as the user.
  const auto role = message.role == "assistant" ? model::ModelMessageRole::Assistant : model::ModelMessageRole::User;
  std::string text = message.content;
  std::vector<std::string> media;
  if (message.kind == "tool_call" || message.kind == "tool_result") {
    // Parsing reports bad JSON as a discarded value instead of throwing; such a payload keeps its
    // text and yields no media.
    auto value = nlohmann::json::parse(message.content, nullptr, false);
    if (!value.is_discarded()) {
      // Only a copy is redacted, because the image data is still needed from the original for the
      // data URLs.
      nlohmann::json redacted = value;
      // The text is rewritten only when something was replaced, so other payloads keep their exact
      // formatting.
      if (redact_inline_media(redacted)) {
        try {
          text = json::write_json_compact(redacted);
        } catch (const std::exception&) {
          text = message.content;
        }
      }
      media_block_to_data_url(value, media);
    }
  }
  // PDFs are listed in a pass of their own, so they stand together under one heading, ahead of the
  // contents of other files.
  bool listed_pdf = false;
  for (const auto& attachment : message.attachments) {
    if (!is_pdf(attachment)) continue;
    if (!listed_pdf) text += "\n\nAttached files:\n";
    listed_pdf = true;
    text += fmt::format("- {} ({}, {} bytes): {}\n", attachment.display_name, attachment.mime_type,
                        attachment.size_bytes, attachment.reference_url);
  }
  for (const auto& attachment : message.attachments) {
    // Checked inside the loop, so a message without attachments renders even when there is no
    // store.
    if (!store) return std::unexpected(std::string(attachment_service_unavailable));
    auto bytes = read_attachment_snapshot(*store, attachment.relative_path);
    if (!bytes) return std::unexpected(fmt::format(fmt::runtime(missing_attachment_snapshot), bytes.error()));
    const std::string digest = sha256_hex(*bytes);
    // The bytes must still be those recorded with the message, since the digest becomes part of
    // the snapshot's id.
    if (digest != attachment.sha256) return std::unexpected(std::string(attachment_checksum_mismatch));
    const std::string encoded = base64_encode(*bytes);
    // The message id is included, so the same file attached to two messages gets two ids.
    const std::string source_id = fmt::format("attachment:{}:{}", digest, message.id);
    // Keys in this order: base64, mimeType, name, sha256.
    const std::string snapshot =
        fmt::format(R"({{"base64":{},"mimeType":{},"name":{},"sha256":{}}})", json::write_json_compact(encoded),
                    json::write_json_compact(attachment.mime_type), json::write_json_compact(attachment.display_name),
                    json::write_json_compact(digest));
    rendered.snapshots.push_back(
        {source_id, "attachment_snapshot", model::TextContent{model::ModelMessageRole::User, snapshot, {}}});
    // Files on an assistant message are kept as snapshots but add neither text nor images to its
    // content.
    if (role == model::ModelMessageRole::Assistant) continue;
    // Three outcomes: a supported image becomes media, a file that is neither PDF nor image is
    // inlined as text, and the rest, such as a PDF or an unsupported image, gets only the source
    // line below.
    if (attachment.model_supported && attachment.media_kind == "image") {
      media.push_back(fmt::format("data:{};base64,{}", attachment.mime_type, encoded));
    } else if (!is_pdf(attachment) && !attachment.mime_type.starts_with("image/")) {
      auto file_text = decode_attachment_text(*bytes);
      if (!file_text) {
        text += fmt::format(fmt::runtime(attachment_without_text), attachment.display_name, attachment.mime_type,
                            attachment.size_bytes, attachment.reference_url);
        text += fmt::format("\nImmutable attachment source: {}", source_id);
        // The source line has just been added, so going on would repeat it.
        continue;
      }
      while (!file_text->empty() && (file_text->back() == '\n' || file_text->back() == '\r')) file_text->pop_back();
      text += fmt::format("\n\nAttached file contents:\n--- BEGIN ATTACHMENT: {} ---\n{}\n--- END ATTACHMENT: {} ---\n",
                          attachment.display_name, *file_text, attachment.display_name);
    }
    text += fmt::format("\nImmutable attachment source: {}", source_id);
  }
  model::TextContent content{role, std::move(text), {}};
  // Images from a tool payload come first, then those of the attachments in their order.
  for (auto& url : media) content.media.push_back({std::move(url)});
  rendered.content = model::Content(std::move(content));
  return rendered;
}

}  // namespace morvane::orchestrator::turn
