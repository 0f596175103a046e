#pragma once

// The `a2a_agents` table.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "a2a/a2a_records.hpp"
#include "a2a/a2a_validation.hpp"
#include "db/db_handle.hpp"

namespace morvane::a2a {

inline constexpr const char* kDuplicateName = "An A2A agent with that name already exists";
inline constexpr const char* kAgentNotFound = "A2A agent '{}' was not found";
inline constexpr const char* kNewAgentCorrelation = "a2a-new";
inline constexpr const char* kAgentIdPrefix = "a2a";

// In the order first saved ("a2a.list"); rows as stored, secrets not read.
std::expected<std::vector<A2aAgentRecord>, std::string> a2a_list_rows(const db::DbHandle& db);
std::expected<std::optional<A2aAgentRecord>, std::string> a2a_get_row(const db::DbHandle& db, const std::string& id);
// "a2a.upsert": the agent's id. A new card URL clears what the old card told.
std::expected<std::string, std::string> a2a_upsert_row(const db::DbHandle& db, const ValidatedA2aAgent& agent,
                                                       const std::string& now);
std::expected<void, std::string> a2a_delete_row(const db::DbHandle& db, const std::string& id);
// "a2a.discovery.update": only while the agent still has the card URL the card
// came from. The card's text is stored without the blanks between its tokens.
std::expected<void, std::string> a2a_update_discovery(const db::DbHandle& db, const A2aAgentCardSummary& summary,
                                                      std::string_view card_text, const std::string& card_url);

}  // namespace morvane::a2a
