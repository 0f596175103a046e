#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "records/tool_content.hpp"
#include "model/codecs/media_ref.hpp"
#include "model/records/model_content.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::journal {

// Media bytes never stay inline in events: they are kept once per session in
// agent_payloads and named by "agent-payload:{sha256(mime, 0x00, bytes)}".

inline constexpr std::string_view invalid_native_media_prefix = "context.recoverable: invalid native media: ";
inline constexpr std::string_view invalid_native_reference_prefix =
    "context.recoverable: invalid native media reference: ";
inline constexpr std::string_view native_metadata_mismatch_error =
    "context.recoverable: native media metadata mismatch";
inline constexpr std::string_view payload_checksum_mismatch_error =
    "context.recoverable: journal payload checksum mismatch";

using model::MediaRef;
using model::payload_media_ref;

using LoadedPayload = records::StoredPayload;

std::expected<MediaRef, std::string> journal_store_payload(db::Transaction& tx, std::string_view session,
                                                           std::string_view mime_type, std::string_view bytes);
std::expected<LoadedPayload, std::string> journal_load_payload(db::Transaction& tx, std::string_view session,
                                                               std::string_view reference);
// The payload store of one session as tool content conversion sees it,
// inside the caller's open transaction.
class JournalPayloadStore final : public records::ToolPayloadStore {
 public:
  JournalPayloadStore(db::Transaction& tx, std::string_view session) : tx_(tx), session_(session) {}
  std::expected<MediaRef, std::string> store_payload(std::string_view mime_type, std::string_view bytes) override {
    return journal_store_payload(tx_, session_, mime_type, bytes);
  }
  std::expected<LoadedPayload, std::string> load_payload(std::string_view reference) override {
    return journal_load_payload(tx_, session_, reference);
  }

 private:
  db::Transaction& tx_;
  std::string_view session_;
};

// Returns only the reference.
std::expected<std::string, std::string> journal_decode_media(db::Transaction& tx, std::string_view session,
                                                             std::string_view mime_type, std::string_view base64);

// Rewrites the media of one message in place: the snapshot pass (before an
// append) stores inline media and keeps only references; the render pass
// (after a read) turns references back into inline data.
std::expected<void, std::string> journal_media_data_url(db::Transaction& tx, std::string_view session,
                                                        model::Content& message, bool snapshot);

struct NativeMediaContext {
  db::Transaction& tx;
  std::string_view session;
  bool snapshot = false;
};

// One native media value (base64 text or a stored MediaRef), rewritten in place.
std::expected<void, std::string> journal_native_media_ref(const NativeMediaContext& context,
                                                          std::string_view mime_type, nlohmann::json& value);

// A message of the source session in the form appended to the target session:
// references resolved from the source, native media stored in the target,
// the whole rendered as a text message.
std::expected<model::Content, std::string> journal_resolve_native_media(db::Transaction& tx, std::string_view source,
                                                                        std::string_view target,
                                                                        model::Content message);

// For an "attachment_snapshot" event copied into another session: makes its
// payload present there. Other kinds are left alone.
std::expected<void, std::string> journal_copy_attachment_snapshot(db::Transaction& tx, std::string_view source,
                                                                  std::string_view target, std::string_view kind,
                                                                  std::string_view payload);

struct CheckedRow {
  std::int64_t seq = 0;
  std::string kind;
  model::Content message;
  std::size_t media_count = 0;
};

// One replayed row: checksum, decode, render media, count media.
std::expected<CheckedRow, std::string> journal_checksum_row(db::Transaction& tx, std::string_view session,
                                                            std::int64_t seq, std::string kind,
                                                            std::string_view payload, std::string_view payload_hash);

}  // namespace morvane::journal
