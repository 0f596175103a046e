/*
 * Stores remote agents in the a2a_agents table and reads them back as records, joined with their
 * enterprise artifact data. Two writers share a row: the upsert saves what the user configured,
 * and the discovery update saves what the agent's card revealed. The card URL ties them together,
 * since findings are kept or written only while the row still has the URL they came from. Reads go
 * through one SELECT and one row mapper, whose column numbers must agree.
 */
#include "a2a/a2a_storage.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "db/db_facade.hpp"
#include "db/typed_columns.hpp"
#include "utils/ids.hpp"
#include "utils/json/codec.hpp"
#include "utils/json/minify.hpp"
#include "utils/text.hpp"

namespace morvane::a2a {
namespace {

using db::Statement;
using db::Transaction;

// row_to_a2a_agent reads these columns by position, from 0 for a.id to 19 for e.last_error, so a
// column added in the middle shifts the numbers there. The left join keeps agents that have no
// artifact, with NULL in the e.* columns.
constexpr const char* kSelect =
    "SELECT a.id, a.name, a.description, a.card_url, a.enabled, a.timeout_seconds, a.polling_interval_seconds, "
    "a.headers_json, a.selected_interface_url, a.protocol_version, a.protocol_binding, a.capabilities_json, "
    "a.security_schemes_json, a.card_updated_at, a.created_at, e.enterprise_id, e.artifact_id, e.revision, "
    "e.status, e.last_error "
    "FROM a2a_agents a LEFT JOIN enterprise_artifacts e ON e.local_kind = 'a2a' AND e.local_id = a.id";

// For example, column 12 gives "Conversion error from type Text at index: 12, not a JSON
// document".
std::string conversion_error(int column, const std::string& message) {
  return fmt::format("Conversion error from type Text at index: {}, {}", column, message);
}

// Fails on the first column that can't be read or parsed, so a record is returned whole or not at
// all.
std::expected<A2aAgentRecord, std::string> row_to_a2a_agent(const Statement& row) {
  A2aAgentRecord record;
  // Pairs each column number with the field it fills; the pointers refer to the local record, and
  // the loop writes through them.
  const std::pair<int, std::string*> required[] = {
      {0, &record.id}, {1, &record.name}, {3, &record.card_url}, {14, &record.created_at}};
  for (auto [column, field] : required) {
    auto text = db::text_column(row, column);
    if (!text) return std::unexpected(std::move(text.error()));
    *field = std::move(*text);
  }
  // Columns that may be NULL. 15 to 19 come from the joined artifact; the others are the
  // description and what a card discovery fills in.
  const std::pair<int, std::optional<std::string>*> optional[] = {
      {2, &record.description},     {8, &record.selected_interface_url}, {9, &record.protocol_version},
      {10, &record.protocol_binding}, {13, &record.card_updated_at},      {15, &record.enterprise_id},
      {16, &record.enterprise_artifact_id}, {17, &record.revision},      {18, &record.sync_status},
      {19, &record.last_sync_error}};
  for (auto [column, field] : optional) {
    auto text = db::optional_text_column(row, column);
    if (!text) return std::unexpected(std::move(text.error()));
    *field = std::move(*text);
  }
  record.enabled = row.column_int64(4) != 0;
  // Reverses the casts to signed integers that a2a_upsert_row makes when saving.
  record.timeout_seconds = static_cast<std::uint64_t>(row.column_int64(5));
  record.polling_interval_seconds = static_cast<std::uint64_t>(row.column_int64(6));

  auto headers_text = db::text_column(row, 7);
  if (!headers_text) return std::unexpected(std::move(headers_text.error()));
  auto headers = json::from_json_text<std::vector<A2aHeaderRecord>>(*headers_text);
  if (!headers) return std::unexpected(conversion_error(7, headers.error()));
  record.headers = std::move(*headers);
  auto caps_text = db::text_column(row, 11);
  if (!caps_text) return std::unexpected(std::move(caps_text.error()));
  auto caps = json::from_json_text<std::vector<std::string>>(*caps_text);
  if (!caps) return std::unexpected(conversion_error(11, caps.error()));
  record.capabilities = std::move(*caps);
  auto schemes_text = db::text_column(row, 12);
  if (!schemes_text) return std::unexpected(std::move(schemes_text.error()));
  // With exceptions turned off, a parse failure comes back as a discarded value, which has to be
  // tested before use.
  auto schemes = nlohmann::json::parse(*schemes_text, nullptr, false);
  if (schemes.is_discarded()) return std::unexpected(conversion_error(12, "not a JSON document"));
  record.security_schemes = std::move(schemes);

  // Not stored in a2a_agents but derived: a matched artifact row is what makes the agent managed.
  record.managed = record.enterprise_artifact_id.has_value();
  record.source = record.managed ? "enterprise" : "local";
  return record;
}

// Swaps the database's unique-name failure for kDuplicateName and passes success and other errors
// through unchanged. The match is on SQLite's message text, so renaming the table or the column
// means changing it here as well.
std::expected<void, std::string> name_taken_or(std::expected<void, std::string> done) {
  if (!done && done.error().find("UNIQUE constraint failed: a2a_agents.name") != std::string::npos)
    return std::unexpected(kDuplicateName);
  return done;
}

}  // namespace

// The query sets no order, so callers shouldn't rely on the sequence of the agents.
std::expected<std::vector<A2aAgentRecord>, std::string> a2a_list_rows(const db::DbHandle& db) {
  return db::db_read(db, "a2a.list", "a2a",
                     [](Transaction& tx) { return tx.query_rows(kSelect, row_to_a2a_agent); });
}

// An unknown id is a success with an empty optional; the error side is for failed reads and
// unreadable rows.
std::expected<std::optional<A2aAgentRecord>, std::string> a2a_get_row(const db::DbHandle& db, const std::string& id) {
  return db::db_read(db, "a2a.get", id, [id](Transaction& tx) {
    return tx.query_optional(std::string(kSelect) + " WHERE a.id = ?1", row_to_a2a_agent, id);
  });
}

// Inserts when the agent has no id and updates otherwise, returning the id either way. An id that
// matches no row is an error, never an insert.
std::expected<std::string, std::string> a2a_upsert_row(const db::DbHandle& db, const ValidatedA2aAgent& agent,
                                                       const std::string& now) {
  // A new agent gets its id only inside the write, so a fixed text stands in for it here.
  std::string correlation = agent.id.value_or(kNewAgentCorrelation);
  return db::db_write(
      db, "a2a.upsert", std::move(correlation),
      [agent, now](Transaction& tx) -> std::expected<std::string, std::string> {
        const auto timeout = static_cast<std::int64_t>(agent.timeout_seconds);
        const auto polling = static_cast<std::int64_t>(agent.polling_interval_seconds);
        if (!agent.id) {
          // ?9 is bound once and used twice in the insert, so created_at and updated_at start out
          // equal. The columns for card findings aren't listed and take the table's defaults.
          const std::string id = new_prefixed_id(kAgentIdPrefix);
          auto inserted = name_taken_or(tx.run(
              "INSERT INTO a2a_agents (id, name, description, card_url, timeout_seconds, polling_interval_seconds, "
              "headers_json, enabled, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)",
              id, agent.name, agent.description, agent.card_url, timeout, polling, agent.headers_json, agent.enabled,
              now));
          if (!inserted) return std::unexpected(std::move(inserted.error()));
          return id;
        }
        // SET expressions read the row as it was, so the CASEs compare the old URL.
        auto updated = name_taken_or(tx.run(
            "UPDATE a2a_agents SET name=?1, description=?2, card_url=?3, timeout_seconds=?4, "
            "polling_interval_seconds=?5, headers_json=?6, enabled=?7, updated_at=?8, "
            "selected_interface_url = CASE WHEN card_url = ?3 THEN selected_interface_url END, "
            "protocol_version = CASE WHEN card_url = ?3 THEN protocol_version END, "
            "protocol_binding = CASE WHEN card_url = ?3 THEN protocol_binding END, "
            "capabilities_json = CASE WHEN card_url = ?3 THEN capabilities_json ELSE '[]' END, "
            "security_schemes_json = CASE WHEN card_url = ?3 THEN security_schemes_json ELSE '{}' END, "
            "card_json = CASE WHEN card_url = ?3 THEN card_json END, "
            "card_updated_at = CASE WHEN card_url = ?3 THEN card_updated_at END WHERE id=?9",
            agent.name, agent.description, agent.card_url, timeout, polling, agent.headers_json, agent.enabled, now,
            *agent.id));
        if (!updated) return std::unexpected(std::move(updated.error()));
        // The WHERE clause tests the id alone, so no changed row means that no such agent exists.
        // Saving identical values still counts as a change in SQLite.
        if (tx.changes() == 0) return std::unexpected(fmt::format(fmt::runtime(kAgentNotFound), shown_id(*agent.id)));
        return *agent.id;
      });
}

// Removes the a2a_agents row only; what A2aRuntime holds in memory for the agent has to be cleared
// separately. Deleting the same id twice reports not found the second time.
std::expected<void, std::string> a2a_delete_row(const db::DbHandle& db, const std::string& id) {
  return db::db_write(db, "a2a.delete", id, [id](Transaction& tx) -> std::expected<void, std::string> {
    if (auto done = tx.run("DELETE FROM a2a_agents WHERE id=?1", id); !done) return done;
    if (tx.changes() == 0) return std::unexpected(fmt::format(fmt::runtime(kAgentNotFound), shown_id(id)));
    return {};
  });
}

// card_url must be the URL the card was fetched from, not one read again later, because the WHERE
// clause uses it to spot an agent that was edited during the fetch. Success therefore doesn't
// prove that the findings were written.
std::expected<void, std::string> a2a_update_discovery(const db::DbHandle& db, const A2aAgentCardSummary& summary,
                                                      std::string_view card_text, const std::string& card_url) {
  // Both texts are built before the write begins, in the JSON forms that row_to_a2a_agent parses
  // back: an array of names and a document.
  const std::string capabilities = json::to_json_text(summary.capabilities);
  const std::string schemes = summary.security_schemes.dump();
  return db::db_write(
      db, "a2a.discovery.update", summary.agent_id,
      [summary, capabilities, schemes, card_text = json::minify_json_text(card_text), card_url](Transaction& tx) -> std::expected<void, std::string> {
        // ?7 sets card_updated_at and updated_at alike, so both carry the time of the card check
        // and not that of this write.
        auto done = tx.run(
            "UPDATE a2a_agents SET selected_interface_url=?1, protocol_version=?2, protocol_binding=?3, "
            "capabilities_json=?4, security_schemes_json=?5, card_json=?6, card_updated_at=?7, updated_at=?7 "
            "WHERE id=?8 AND card_url=?9",
            summary.selected_interface_url, summary.protocol_version, summary.protocol_binding, capabilities, schemes,
            card_text, summary.updated_at, summary.agent_id, card_url);
        if (!done) return done;
        // No changed row has two possible causes, a missing agent or a different card URL; the
        // query below tells them apart.
        if (tx.changes() > 0) return {};
        // Saved with another card URL meanwhile: that card's findings are not the agent's.
        auto moved = tx.query_optional(
            "SELECT id FROM a2a_agents WHERE id=?1", [](const Statement& row) { return db::text_column(row, 0); },
            summary.agent_id);
        if (!moved) return std::unexpected(std::move(moved.error()));
        // Example: a card fetched from URL A arrives after the agent was saved with URL B. The
        // update matches nothing, the id is still found, and the call succeeds leaving the row as
        // the save left it.
        if (*moved) return {};
        return std::unexpected(fmt::format(fmt::runtime(kAgentNotFound), shown_id(summary.agent_id)));
      });
}

}  // namespace morvane::a2a
