/*
 * Moves message media between inline base64 and references to a session's payload store, within
 * the caller's open transaction. The snapshot direction turns native base64 into references before
 * an append, and the render direction loads references back into inline data after a read. Both
 * run through journal_media_data_url, which treats a message's media list first and its native
 * media values second. Replaying a row, carrying a message to another session and copying an
 * attachment build on these steps. Payloads are looked up per session, so work across two sessions
 * loads from the source before it stores in the target.
 */
#include "journal/payloads.hpp"

#include <nlohmann/json.hpp>

#include "db/agent_history/payload_rows.hpp"
#include "db/connection.hpp"
#include "journal/codecs.hpp"
#include "journal/stored_checksum.hpp"
#include "model/codecs/native_media.hpp"
#include "model/codecs/rendered_content.hpp"
#include "utils/base64.hpp"
#include "utils/json/codec.hpp"
#include "utils/payload_digest.hpp"

namespace morvane::journal {
namespace {

namespace history = db::agent_history;
using Done = std::expected<void, std::string>;

// Gives the list inside the message itself, so edits through the pointer change the message. The
// result is null for an alternative without such a list, and callers then go straight on to native
// media. The pointer is valid while the message keeps its current alternative.
std::vector<model::ModelInputMedia>* media_list(model::Content& message) {
  if (auto* text = std::get_if<model::TextContent>(&message)) return &text->media;
  if (auto* result = std::get_if<model::ToolResultContent>(&message)) return &result->result.media;
  return nullptr;
}

// Entries without the reference prefix are left as they are, so rendering twice changes nothing
// more. A reference to the bytes "Hi" of type image/png becomes "data:image/png;base64,SGk=". The
// entry is overwritten after the load has succeeded, so a failed load leaves the reference in
// place.
Done render_entry(db::Transaction& tx, std::string_view session, std::string& entry) {
  if (!entry.starts_with(payload_reference_prefix)) return {};
  auto loaded = journal_load_payload(tx, session, entry);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  entry = "data:" + loaded->mime_type + ";base64," + loaded->base64;
  return {};
}

std::string reference_failure(std::string_view reason) {
  return std::string(invalid_native_reference_prefix) + std::string(reason);
}

// Handles a value that is already a reference. The payload is loaded in both passes, so a snapshot
// also fails on a reference that does not resolve in this session.
Done stored_native_media(const NativeMediaContext& context, std::string_view mime_type, nlohmann::json& value) {
  auto ref = json::from_json_value<MediaRef>(value);
  if (!ref) return std::unexpected(reference_failure(ref.error()));
  auto loaded = history::load_payload(context.tx.connection(), context.session, ref->reference);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // The type is known from three places (message, reference, stored row) and the size from two;
  // all must agree. The size is that of the raw bytes, not of their base64 text.
  if (loaded->mime_type != mime_type || ref->mime_type != mime_type || loaded->bytes.size() != ref->size_bytes) {
    return std::unexpected(std::string(native_metadata_mismatch_error));
  }
  // A snapshot keeps the checked reference as it stands; rendering replaces it with base64 text
  // without a data URL header, since the type stays with the message.
  if (!context.snapshot) value = base64_encode(loaded->bytes);
  return {};
}

}  // namespace

// The size recorded is that of the raw bytes: three bytes give 3, though their base64 text has
// four characters. stored_native_media compares this number with the loaded bytes later.
std::expected<MediaRef, std::string> journal_store_payload(db::Transaction& tx, std::string_view session,
                                                           std::string_view mime_type, std::string_view bytes) {
  auto reference = history::store_payload(tx.connection(), session, mime_type, bytes);
  if (!reference) return std::unexpected(std::move(reference.error()));
  return MediaRef{std::move(*reference), std::string(mime_type), bytes.size()};
}

std::expected<LoadedPayload, std::string> journal_load_payload(db::Transaction& tx, std::string_view session,
                                                               std::string_view reference) {
  auto loaded = history::load_payload(tx.connection(), session, reference);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return LoadedPayload{std::move(loaded->mime_type), base64_encode(loaded->bytes)};
}

std::expected<std::string, std::string> journal_decode_media(db::Transaction& tx, std::string_view session,
                                                             std::string_view mime_type, std::string_view base64) {
  return history::decode_media(tx.connection(), session, mime_type, base64);
}

// The JSON type of the value tells its state: a string is inline base64, an object or array is
// taken as a reference. Each pass therefore converts the form it does not want and leaves or
// checks the other.
std::expected<void, std::string> journal_native_media_ref(const NativeMediaContext& context,
                                                          std::string_view mime_type, nlohmann::json& value) {
  if (value.is_string()) {
    // Rendering wants inline text, so a string is already in its final form.
    if (!context.snapshot) return {};
    auto bytes = base64_decode(value.get_ref<const std::string&>());
    if (!bytes) return std::unexpected(std::string(invalid_native_media_prefix) + bytes.error());
    auto stored = journal_store_payload(context.tx, context.session, mime_type, *bytes);
    if (!stored) return std::unexpected(std::move(stored.error()));
    value = model::serialize_media_ref(*stored);
    return {};
  }
  if (value.is_object() || value.is_array()) return stored_native_media(context, mime_type, value);
  // Null, booleans and numbers can be neither form; the number 5 ends in "expected struct
  // MediaRef, found number".
  return std::unexpected(reference_failure(std::string("expected struct MediaRef, found ") + value.type_name()));
}

// Stops at the first failure and does not undo entries rewritten before it, so a caller should
// drop the message on error.
std::expected<void, std::string> journal_media_data_url(db::Transaction& tx, std::string_view session,
                                                        model::Content& message, bool snapshot) {
  if (auto* media = media_list(message)) {
    for (auto& entry : *media) {
      auto done = snapshot ? history::snapshot_media_entry(tx.connection(), session, entry.data_url)
                           : render_entry(tx, session, entry.data_url);
      if (!done) return done;
    }
  }
  const NativeMediaContext context{tx, session, snapshot};
  return model::for_each_native_media(message, [&context](std::string_view mime, nlohmann::json& value) {
    return journal_native_media_ref(context, mime, value);
  });
}

// Works on its own copy of the message, so the caller's stays unchanged. Rendering from the source
// comes first because the target may not hold the payloads its references name; the inline data
// can then be stored in the target.
std::expected<model::Content, std::string> journal_resolve_native_media(db::Transaction& tx, std::string_view source,
                                                                        std::string_view target,
                                                                        model::Content message) {
  if (auto rendered = journal_media_data_url(tx, source, message, false); !rendered) {
    return std::unexpected(std::move(rendered.error()));
  }
  // Called for its effect on the target's store: the new reference is dropped and just success or
  // failure is passed back.
  const model::JournalMediaDecoder store_in_target = [&](std::string_view mime, std::string_view base64) -> Done {
    auto reference = journal_decode_media(tx, target, mime, base64);
    if (!reference) return std::unexpected(std::move(reference.error()));
    return {};
  };
  if (auto stored = model::check_native_media(message, store_in_target); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  auto text = model::render_native_items_text(message);
  if (!text) return std::unexpected(std::move(text.error()));
  const auto* original = std::get_if<model::TextContent>(&message);
  // A text message keeps its role; any other alternative becomes a user message.
  model::TextContent resolved{original != nullptr ? original->role : model::ModelMessageRole::User,
                              std::move(text->text), {}};
  for (auto& media : text->media_data_urls) resolved.media.push_back({std::move(media)});
  return model::Content(std::move(resolved));
}

// An event with no string "payloadRef" at the top level of its tool result counts as success, with
// nothing to copy. The event text is not rewritten here, and the reference returned by the target
// is dropped.
std::expected<void, std::string> journal_copy_attachment_snapshot(db::Transaction& tx, std::string_view source,
                                                                  std::string_view target, std::string_view kind,
                                                                  std::string_view payload) {
  if (kind != "attachment_snapshot") return {};
  // Two decodes are needed: the payload is a message, and the tool result value inside it is JSON
  // text of its own.
  auto message = journal_decode_payload<model::Content>(payload);
  if (!message) return std::unexpected(std::move(message.error()));
  auto value = journal_decode_payload<nlohmann::json>(model::model_tool_result_value(*message));
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return {};
  const auto ref = value->find("payloadRef");
  if (ref == value->end() || !ref->is_string()) return {};
  auto loaded = journal_load_payload(tx, source, ref->get_ref<const std::string&>());
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto copied = journal_decode_media(tx, target, loaded->mime_type, loaded->base64);
  if (!copied) return std::unexpected(std::move(copied.error()));
  return {};
}

// The checksum covers the payload text as stored, so it must be checked before decoding and before
// rendering changes the media. A failure at any step yields an error and no partial row.
std::expected<CheckedRow, std::string> journal_checksum_row(db::Transaction& tx, std::string_view session,
                                                            std::int64_t seq, std::string kind,
                                                            std::string_view payload, std::string_view payload_hash) {
  if (auto sound = journal_check_stored({session, "agent_events", seq, "payload"}, payload, payload_hash,
                                        payload_checksum_mismatch_error);
      !sound) {
    return std::unexpected(std::move(sound.error()));
  }
  auto message = journal_decode_payload<model::Content>(payload);
  if (!message) return std::unexpected(std::move(message.error()));
  if (auto rendered = journal_media_data_url(tx, session, *message, false); !rendered) {
    return std::unexpected(std::move(rendered.error()));
  }
  // The count starts from the media list, so two list entries make it 2, and is then handed on to
  // count_native_media.
  std::size_t count = 0;
  if (const auto* media = media_list(*message)) count = media->size();
  if (auto counted = model::count_native_media(*message, count); !counted) {
    return std::unexpected(std::move(counted.error()));
  }
  return CheckedRow{seq, std::move(kind), std::move(*message), count};
}

}  // namespace morvane::journal
