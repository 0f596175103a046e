#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvane {

// Stored media are named by "agent-payload:" and the digest of their MIME type
// and bytes; the schema repair, the journal and the model transport must all
// derive the same name.
inline constexpr std::string_view payload_reference_prefix = "agent-payload:";

// One decoded payload may not exceed the attachment limit, so a single
// misbehaving producer cannot push a huge blob into one transaction.
inline constexpr std::uint64_t max_payload_bytes = 100ULL * 1024 * 1024;

// Lower-case hexadecimal SHA-256 of the MIME type, one 0x00 byte and the bytes.
std::string payload_digest(std::string_view mime_type, std::string_view bytes);

// payload_reference_prefix followed by payload_digest.
std::string payload_reference(std::string_view mime_type, std::string_view bytes);

// The essence (text before the first ";") is "type/subtype" of ASCII letters,
// digits and "!#$&^_.+-/" with something on both sides of the first "/"; the
// whole text is printable ASCII without ",".
bool payload_mime_type_ok(std::string_view mime_type);

}  // namespace morvane
