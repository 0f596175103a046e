#pragma once

// The scheduler's storage operations: the due triggers, the earliest next
// fire time, the outcome of a firing and the poll state of polling triggers.
// Due tests and orders compare the instants the stored texts stand for, so
// "09:00:00Z" comes before "09:00:00.5Z" although it sorts after it as text.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/db_handle.hpp"
#include "triggers/trigger_records.hpp"

namespace morvane::triggers {

inline constexpr const char* kOpListDue = "trigger.list_due";
inline constexpr const char* kOpEarliestNextFire = "trigger.earliest_next_fire";
inline constexpr const char* kOpMarkFired = "trigger.mark_fired";
inline constexpr const char* kOpPollStateLoad = "trigger.poll_state.load";
inline constexpr const char* kOpPollStateSave = "trigger.poll_state.save";

// Enabled "interval", "schedule" and "polling" triggers whose next fire time
// is absent or at or before `now` (RFC 3339), those without one first, then
// the earliest.
std::expected<std::vector<TriggerRecord>, std::string> list_due_triggers(const db::DbHandle& db,
                                                                         const std::string& now);
// Its statement; ?1 is the time in the stored form. For measuring against.
const std::string& list_due_sql();
// The earliest next fire time of the enabled time-driven triggers, as stored.
std::expected<std::optional<std::string>, std::string> earliest_next_fire(const db::DbHandle& db);
// Records the outcome of a firing. `read_updated_at` is the updatedAt the due
// list gave: next_fire_at is written only while the row still has it, so a
// definition saved in the meantime keeps the time its save computed. An id
// that matches no row changes nothing and is no error.
std::expected<void, std::string> mark_trigger_fired(const db::DbHandle& db, const std::string& trigger_id,
                                                    const std::string& status, const std::optional<std::string>& error,
                                                    const std::optional<std::string>& next_fire_at,
                                                    const std::string& read_updated_at);
std::expected<TriggerPollState, std::string> load_trigger_poll_state(const db::DbHandle& db,
                                                                    const std::string& trigger_id);
// An absent value is stored as NULL, also over one stored before.
std::expected<void, std::string> save_trigger_poll_state(const db::DbHandle& db, const std::string& trigger_id,
                                                         std::optional<std::string> cursor_json,
                                                         std::optional<std::string> response_hash);

}  // namespace morvane::triggers
