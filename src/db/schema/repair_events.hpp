#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace morvane::db {
class Connection;
}

namespace morvane::db::schema {

// The journal writes that the repair of an upgraded database needs, in the
// journal's own storage format; they run inside the upgrade transaction.

// Lower-case hexadecimal SHA-256 of the text's bytes.
std::string journal_event_hash(std::string_view text);

// Compact JSON with object members in ascending byte order of their keys.
std::string canonical_json_text(const nlohmann::json& value);

// A tool outcome that failed: "ok" false, or "output"."isError" true.
bool outcome_is_error(const nlohmann::json& outcome);

// The outcome of a call that never started and is closed by the upgrade.
nlohmann::json legacy_call_outcome(std::string_view call_id);

// Appends a "tool_outcome" event. Only outcomes without "reusedFrom" and
// without content items reach it from the repair, so storing them adds only
// the missing "output". Idempotent by source id and content.
std::expected<std::int64_t, std::string> append_tool_outcome(Connection& tx, std::string_view session,
                                                             std::string_view source_id,
                                                             nlohmann::json outcome);

// Shows one stored outcome to the model: appends the "result:{call}" event
// and records its sequence number as the call's presentation.
std::expected<void, std::string> present_tool_outcome(Connection& tx, std::string_view session,
                                                      std::string_view call_id, std::string_view name,
                                                      const nlohmann::json& outcome,
                                                      std::int64_t result_seq);

}  // namespace morvane::db::schema
