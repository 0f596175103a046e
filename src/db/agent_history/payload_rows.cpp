/*
 * Stores media once per session under a digest and hands out text references made of a fixed
 * prefix and that digest. Incoming data URLs are decoded, size-checked, stored and replaced by
 * their reference, while entries that are already references are loaded and verified. Loading
 * recomputes the reference from the stored row, so changed content is reported instead of
 * returned.
 */
#include "db/agent_history/payload_rows.hpp"

#include "db/connection.hpp"
#include "utils/base64.hpp"
#include "utils/log.hpp"
#include "utils/payload_digest.hpp"

#include <fmt/format.h>

#include <span>

namespace morvane::db::agent_history {
namespace {

bool is_reference(std::string_view text) {
  return text.size() >= payload_reference_prefix.size() && text.starts_with(payload_reference_prefix);
}

}  // namespace

std::expected<std::string, std::string> store_payload(Connection& tx, std::string_view session,
                                                      std::string_view mime_type, std::string_view bytes) {
  if (!payload_mime_type_ok(mime_type)) return std::unexpected(std::string(invalid_mime_type_error));
  if (bytes.size() > max_payload_bytes) return std::unexpected(std::string(payload_too_large_error));
  // The digest covers the MIME type as well as the bytes, so equal bytes under two types give two
  // payloads.
  const std::string digest = payload_digest(mime_type, bytes);
  // A repeated payload is skipped by the insert, and the reference returned is the same as the
  // first time.
  auto stmt =
      tx.cached("INSERT OR IGNORE INTO agent_payloads(session_id,digest,mime_type,bytes) VALUES(?1,?2,?3,?4)");
  if (!stmt) return std::unexpected(std::move(stmt.error().message));
  auto done = stmt->bind_all(session, digest, mime_type);
  if (done) done = stmt->bind_blob(4, std::as_bytes(std::span(bytes.data(), bytes.size())));
  if (done) done = stmt->run();
  if (!done) return std::unexpected(std::move(done.error().message));
  return std::string(payload_reference_prefix) + digest;
}

std::expected<StoredPayload, std::string> load_payload(Connection& tx, std::string_view session,
                                                       std::string_view reference) {
  // This test also guarantees that the prefix can be cut off below.
  if (!is_reference(reference)) return std::unexpected(std::string(invalid_reference_error));
  auto stmt = tx.cached("SELECT mime_type,bytes FROM agent_payloads WHERE session_id=?1 AND digest=?2");
  if (!stmt) return std::unexpected(std::string(snapshot_unavailable_error) + stmt.error().message);
  auto row = stmt->bind_all(session, reference.substr(payload_reference_prefix.size()));
  if (row) row = stmt->step_row();
  if (!row) return std::unexpected(std::string(snapshot_unavailable_error) + row.error().message);
  StoredPayload payload{stmt->column_text(0), {}};
  const auto blob = stmt->column_blob(1);
  payload.bytes.assign(reinterpret_cast<const char*>(blob.data()), blob.size());
  if (payload_reference(payload.mime_type, payload.bytes) != reference) {
    // Media rows have no sequence: their digest names them.
    log_line("journal", fmt::format(fmt::runtime(payload_checksum_diagnostic_format), session,
                                    reference.substr(payload_reference_prefix.size())));
    return std::unexpected(std::string(snapshot_mismatch_error));
  }
  return payload;
}

// The early size test estimates three bytes for each four characters and allows two more for
// padding. A payload of exactly 104857600 bytes takes 139810136 characters, which estimate to
// 104857602 and still pass; store_payload then applies the exact limit to the decoded bytes.
std::expected<std::string, std::string> decode_media(Connection& tx, std::string_view session,
                                                     std::string_view mime_type, std::string_view base64) {
  // Refused before decoding, so an oversized text is never held twice.
  if (base64.size() / 4 * 3 > max_payload_bytes + 2) return std::unexpected(std::string(payload_too_large_error));
  auto bytes = base64_decode(base64);
  if (!bytes) return std::unexpected(std::string(invalid_media_encoding_error) + bytes.error());
  return store_payload(tx, session, mime_type, *bytes);
}

std::expected<void, std::string> snapshot_media_entry(Connection& tx, std::string_view session, std::string& entry) {
  constexpr std::string_view kMarker = ";base64,";
  if (entry.size() < 5) return std::unexpected(std::string(not_snapshotted_error));
  if (entry.starts_with("data:")) {
    // In "data:image/png;base64,AAAA" the marker is found at 14, so the type is the 9 characters
    // from 5 and the encoded text starts at 22.
    const auto marker = entry.find(kMarker, 5);
    if (marker != std::string::npos) {
      const std::string_view text(entry);
      auto reference = decode_media(tx, session, text.substr(5, marker - 5), text.substr(marker + kMarker.size()));
      if (!reference) return std::unexpected(std::move(reference.error()));
      // Replaced only after success, and only once the views into the old text are no longer
      // needed; on an error the entry keeps its original text.
      entry = std::move(*reference);
      return {};
    }
  }
  // A data URL without the base64 marker also reaches this test.
  if (!is_reference(entry)) return std::unexpected(std::string(not_snapshotted_error));
  // The loaded bytes are dropped; the load serves to prove that this session holds the payload and
  // that its digest still matches.
  if (auto loaded = load_payload(tx, session, entry); !loaded) return std::unexpected(std::move(loaded.error()));
  return {};
}

}  // namespace morvane::db::agent_history
