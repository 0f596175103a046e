#pragma once

// A page of events for callers that only write it out (the event list
// command): each payload stays in the text it was stored in, which is the
// writer's own form of its value, so it is neither read nor written again.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "db/db_handle.hpp"
#include "delegation/delegation_records.hpp"
#include "utils/json/raw_json.hpp"

namespace morvane::db {
class Statement;
class Transaction;
}  // namespace morvane::db

namespace morvane::delegation {

using StoredDelegationEvent = BasicDelegationEvent<json::RawJson>;

// The column's text when it is the canonical text of its value; else the
// canonical text of what parse_json_column reads from it (null when it does
// not parse). Either way it writes what the column's value would.
json::RawJson stored_json_column(std::string text);

std::expected<StoredDelegationEvent, std::string> stored_event_from_row(const db::Statement& row);
// query_event_page with the payloads as stored.
std::expected<std::vector<StoredDelegationEvent>, std::string> query_stored_event_page(db::Transaction& tx,
                                                                                       const std::string& plan_id,
                                                                                       std::int64_t after_sequence,
                                                                                       std::int64_t limit);
// read_event_page with the payloads as stored ("delegation.event.page").
std::expected<std::vector<StoredDelegationEvent>, std::string> read_stored_event_page(const db::DbHandle& db,
                                                                                      const std::string& plan_id,
                                                                                      std::int64_t after_sequence,
                                                                                      std::int64_t limit);

}  // namespace morvane::delegation
