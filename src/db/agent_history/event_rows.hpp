#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace morvane::db {
class Connection;
}

namespace morvane::db::agent_history {

inline constexpr std::string_view identity_taken_error =
    "context.recoverable: event identity already belongs to different immutable content";

// Lower-case hexadecimal SHA-256 of the payload text exactly as stored.
std::string event_payload_hash(std::string_view payload);

// The one insert into agent_events: idempotent by source id, kind and payload
// hash; the sequence number comes from the session row. The payload must
// already be in its final stored form.
std::expected<std::int64_t, std::string> append_event_row(Connection& tx, std::string_view session,
                                                          std::string_view source_id, std::string_view kind,
                                                          std::string_view payload);

}  // namespace morvane::db::agent_history
