/*
 * Converts tool result items from JSON into typed content blocks and back. On the way in,
 * parse_tool_content_block picks a branch by the item's type, moves the fields it knows into the
 * block and keeps the other members as metadata. Bytes go through store_binary into the payload
 * store, so the block holds only a reference. An item that breaks a rule goes to refuse, which
 * stores the whole item as evidence. On the way out, present_content_block starts from the
 * metadata, writes the typed fields over it and inlines bytes only after
 * check_stored_media_metadata has compared them with the reference.
 */
#include "records/tool_content.hpp"

#include <fmt/format.h>

#include "utils/base64.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::records {

namespace {

// Stands in when an item has no string mimeType. It fails the "image/" and "audio/" prefixes, so
// an image or audio item without a MIME type is refused, not stored under a guess.
constexpr std::string_view octet_stream = "application/octet-stream";

// Marks content the item itself got wrong, as opposed to a failing store. store_binary returns it
// as a value, and the caller turns the reason into an unsupported block.
struct Refusal {
  std::string reason;
};

// Compares ASCII ranges directly, so the result does not depend on the locale. The slash is in the
// set because normalize_mime_type tests the whole "type/subtype" string with it.
bool mime_character(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&^_.+-/").find(c) != std::string_view::npos;
}

// Removes the member even when it is not a string, so a wrongly typed value never stays behind in
// the metadata. `found` is what tells a missing or wrongly typed member from a string that is
// present but empty.
std::string take_string(nlohmann::json& object, const char* key, bool& found) {
  found = false;
  const auto it = object.find(key);
  if (it == object.end()) return {};
  nlohmann::json value = std::move(*it);
  object.erase(key);
  if (!value.is_string()) return {};
  found = true;
  return value.get<std::string>();
}

// Decodes the data under `key` of `holder` (removing it) and stores it.
std::expected<std::variant<MediaRef, Refusal>, std::string> store_binary(nlohmann::json& holder, const char* key,
                                                                         std::string_view required_prefix,
                                                                         ToolPayloadStore& store) {
  bool found = false;
  const std::string data = take_string(holder, key, found);
  if (!found) return Refusal{"Binary content has no data; external payload references are not accepted"};
  std::string_view given = octet_stream;
  // Only reads mimeType and leaves it in the holder, so it stays in the kept metadata as the
  // sender wrote it. `given` is a view into the holder, which must not change before the type is
  // normalized.
  if (const auto it = holder.find("mimeType"); it != holder.end() && it->is_string()) {
    given = it->get_ref<const std::string&>();
  }
  const auto mime = normalize_mime_type(given);
  if (!mime || !mime->starts_with(required_prefix)) {
    return Refusal{"Binary content has an invalid or incompatible MIME type"};
  }
  auto bytes = base64_decode(data);
  if (!bytes) return Refusal{"Binary content is not valid base64"};
  auto media = store.store_payload(*mime, *bytes);
  // A store failure leaves as the error of the expected, not as a Refusal, so the caller passes it
  // on and does not record it as bad content.
  if (!media) return std::unexpected(std::move(media.error()));
  return std::move(*media);
}

// Needs the original item, not the copy that the parser has already taken members from, or the
// evidence would lack those members. Fails only when the evidence itself cannot be stored.
std::expected<ContentBlock, std::string> refuse(const nlohmann::json& item, std::string kind, std::string reason,
                                                ToolPayloadStore& store) {
  // The replace handler swaps invalid UTF-8 for the replacement character. The default handler
  // would throw on such a string, and a malformed item could then not be kept as evidence.
  auto evidence =
      store.store_payload("application/json", item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!evidence) return std::unexpected(std::move(evidence.error()));
  return UnsupportedBlock{std::move(kind), std::move(reason), std::move(*evidence)};
}

}  // namespace

std::optional<std::string> normalize_mime_type(std::string_view mime_type) {
  // Cuts the parameters off first: " Image/PNG ; charset=x" becomes " Image/PNG ", which trimming
  // and lowercasing turn into "image/png". Without a semicolon, find gives npos and substr keeps
  // the whole text.
  const std::string text = decode_utf8_lossy(mime_type.substr(0, mime_type.find(';')));
  std::string mime = ascii_lower(trim_unicode_whitespace(text));
  const auto slash = mime.find('/');
  // Both sides of the slash need at least one character. In "image/" the slash is at 5 and the
  // size is 6, so it is rejected, as is "/png" with its slash at 0.
  if (slash == std::string::npos || slash == 0 || slash + 1 == mime.size()) return std::nullopt;
  if (!std::ranges::all_of(mime, mime_character)) return std::nullopt;
  return mime;
}

std::expected<ContentBlock, std::string> parse_tool_content_block(const nlohmann::json& item, ToolPayloadStore& store) {
  // Works on a copy, because members are taken out of it while refuse may still need the full
  // item. An item that is not an object becomes an empty one, finds no type and ends in the last
  // refusal.
  nlohmann::json rest = item.is_object() ? item : nlohmann::json::object();
  bool typed = false;
  const std::string kind = take_string(rest, "type", typed);

  if (kind == "text") {
    bool found = false;
    std::string text = take_string(rest, "text", found);
    if (!found) return refuse(item, kind, "Text content is missing text", store);
    return TextBlock{std::move(text), std::move(rest)};
  }
  if (kind == "resource_link") {
    bool found = false;
    std::string uri = take_string(rest, "uri", found);
    if (!found) return refuse(item, kind, "Resource link is missing its URI", store);
    return ResourceLinkBlock{std::move(uri), std::move(rest)};
  }
  if (kind == "image" || kind == "audio") {
    // Keeps a stray resource member out of the metadata of an image or audio block. If the item is
    // refused later, the evidence still shows it, since that is made from `item`.
    rest.erase("resource");
    auto stored = store_binary(rest, "data", kind == "image" ? "image/" : "audio/", store);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (auto* refusal = std::get_if<Refusal>(&*stored)) return refuse(item, kind, std::move(refusal->reason), store);
    auto& media = std::get<MediaRef>(*stored);
    if (kind == "image") return ImageBlock{std::move(media), std::move(rest)};
    return AudioBlock{std::move(media), std::move(rest)};
  }
  if (kind == "resource") {
    // A missing resource becomes null here and is refused by the object check below, together with
    // any other value that is not an object.
    nlohmann::json resource = rest.contains("resource") ? std::move(rest["resource"]) : nlohmann::json();
    rest.erase("resource");
    if (!resource.is_object()) return refuse(item, kind, "Resource content is missing its resource object", store);
    // The URI is only checked and stays inside the resource object, while a resource link has it
    // moved into a field of its own.
    if (const auto uri = resource.find("uri"); uri == resource.end() || !uri->is_string()) {
      return refuse(item, kind, "Resource content is missing its URI", store);
    }
    // The blob decides the path even when there is text as well. A blob that is not a string is
    // refused in store_binary and does not fall back to the text.
    if (!resource.contains("blob")) {
      if (const auto text = resource.find("text"); text != resource.end() && text->is_string()) {
        return ResourceBlock{std::move(resource), std::nullopt, std::move(rest)};
      }
      return refuse(item, kind, "Resource contains neither text nor bytes", store);
    }
    auto stored = store_binary(resource, "blob", "", store);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (auto* refusal = std::get_if<Refusal>(&*stored)) return refuse(item, kind, std::move(refusal->reason), store);
    // By now store_binary has taken the blob out of the resource, so the block holds the bytes
    // only by reference and present_content_block has to put them back.
    return ResourceBlock{std::move(resource), std::get<MediaRef>(std::move(*stored)), std::move(rest)};
  }
  return refuse(item, kind, "Unsupported tool content type", store);
}

std::expected<std::string, std::string> check_stored_media_metadata(ToolPayloadStore& store, const MediaRef& media) {
  auto loaded = store.load_payload(media.reference);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (loaded->mime_type != media.mime_type) return std::unexpected(std::string(media_mismatch_text));
  // Decoded only to count the bytes: "TWFu" gives 3, which must equal size_bytes. The caller gets
  // the stored base64 itself, so nothing is encoded again.
  auto bytes = base64_decode(loaded->base64);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() != media.size_bytes) return std::unexpected(std::string(media_mismatch_text));
  return std::move(loaded->base64);
}

std::expected<nlohmann::json, std::string> present_content_block(const ContentBlock& block, ToolPayloadStore& store) {
  if (const auto* unsupported = std::get_if<UnsupportedBlock>(&block)) {
    // The evidence must pass the same check as media, but its content is not put into the item.
    // The reader gets the reason and the reference.
    if (auto checked = check_stored_media_metadata(store, unsupported->evidence); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    return nlohmann::json{
        {"type", "text"},
        {"text", fmt::format("Unsupported {} content: {}. Original evidence is retained in the session export.",
                             unsupported->original_type, unsupported->reason)},
        {"evidence", model::serialize_media_ref(unsupported->evidence)}};
  }
  const auto media_item = [&](const nlohmann::json& metadata, const MediaRef& media,
                              std::string_view type) -> std::expected<nlohmann::json, std::string> {
    auto data = check_stored_media_metadata(store, media);
    if (!data) return std::unexpected(std::move(data.error()));
    // Copies the metadata first and writes the typed fields after it, so they win over members of
    // the same name. A kept mimeType of "IMAGE/PNG" is replaced by the stored "image/png".
    nlohmann::json out = metadata.is_object() ? metadata : nlohmann::json::object();
    out["data"] = std::move(*data);
    out["mimeType"] = media.mime_type;
    out["storedMedia"] = model::serialize_media_ref(media);
    out["type"] = type;
    return out;
  };
  if (const auto* text = std::get_if<TextBlock>(&block)) {
    nlohmann::json out = text->metadata.is_object() ? text->metadata : nlohmann::json::object();
    out["text"] = text->text;
    out["type"] = "text";
    return out;
  }
  if (const auto* image = std::get_if<ImageBlock>(&block)) return media_item(image->metadata, image->media, "image");
  if (const auto* audio = std::get_if<AudioBlock>(&block)) return media_item(audio->metadata, audio->media, "audio");
  if (const auto* link = std::get_if<ResourceLinkBlock>(&block)) {
    nlohmann::json out = link->metadata.is_object() ? link->metadata : nlohmann::json::object();
    out["uri"] = link->uri;
    out["type"] = "resource_link";
    return out;
  }
  // The last alternative is taken without a test. std::get throws for any other type, so a new
  // kind of block needs its own branch above.
  const auto& resource = std::get<ResourceBlock>(block);
  nlohmann::json out = resource.metadata.is_object() ? resource.metadata : nlohmann::json::object();
  nlohmann::json presented = resource.resource;
  if (resource.media) {
    // A stored block always holds an object here; null counts as empty and
    // any other value cannot carry the bytes.
    if (presented.is_null()) presented = nlohmann::json::object();
    if (!presented.is_object()) return std::unexpected(std::string(media_mismatch_text));
    auto data = check_stored_media_metadata(store, *resource.media);
    if (!data) return std::unexpected(std::move(data.error()));
    presented["blob"] = std::move(*data);
    presented["mimeType"] = resource.media->mime_type;
    presented["storedMedia"] = model::serialize_media_ref(*resource.media);
  }
  out["resource"] = std::move(presented);
  out["type"] = "resource";
  return out;
}

}  // namespace morvane::records
