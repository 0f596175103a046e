#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace morvane::db {
class Connection;
}

namespace morvane::db::agent_history {

// The media store of the agent history, shared by the schema repair and the
// run journal so that both keep payloads in one form. Every function runs on
// its caller's open transaction and returns an error text.

// Written once to standard error when stored media no longer match their digest.
inline constexpr std::string_view payload_checksum_diagnostic_format =
    "checksum mismatch: session={} table=agent_payloads digest={} column=bytes";

inline constexpr std::string_view invalid_mime_type_error = "context.recoverable: invalid payload MIME type";
inline constexpr std::string_view invalid_reference_error = "context.recoverable: invalid payload reference";
inline constexpr std::string_view snapshot_unavailable_error =
    "context.recoverable: immutable media snapshot unavailable: ";
inline constexpr std::string_view snapshot_mismatch_error =
    "context.recoverable: immutable media snapshot checksum mismatch";
inline constexpr std::string_view invalid_media_encoding_error = "context.recoverable: invalid media encoding: ";
inline constexpr std::string_view not_snapshotted_error =
    "context.recoverable: media must be snapshotted before admission";
inline constexpr std::string_view payload_too_large_error =
    "context.recoverable: media payload exceeds the 104857600-byte limit";

struct StoredPayload {
  std::string mime_type;
  std::string bytes;
};

// Keeps the bytes once per session and returns their payload reference.
std::expected<std::string, std::string> store_payload(Connection& tx, std::string_view session,
                                                      std::string_view mime_type, std::string_view bytes);

// Reads a payload back and proves that it is the one the reference names.
std::expected<StoredPayload, std::string> load_payload(Connection& tx, std::string_view session,
                                                       std::string_view reference);

// Decodes strict base64 and stores it; returns the reference.
std::expected<std::string, std::string> decode_media(Connection& tx, std::string_view session,
                                                     std::string_view mime_type, std::string_view base64);

// One media entry of a message before admission: a base64 data URL is stored
// and becomes its reference; a reference is verified and kept; anything else
// is refused.
std::expected<void, std::string> snapshot_media_entry(Connection& tx, std::string_view session, std::string& entry);

}  // namespace morvane::db::agent_history
