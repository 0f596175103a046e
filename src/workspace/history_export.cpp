/*
 * Assembles the export in memory from reads on the caller's transaction: the title, the session
 * ids, then the journal rows of each session in turn. The first read that fails ends the export
 * with its error, so a partial document is never returned.
 */
#include "workspace/history_export.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "journal/session_export.hpp"
#include "utils/utf8.hpp"
#include "workspace/sql_steps.hpp"

namespace morvane::workspace {

using storage_steps::bound;
using storage_steps::collect;
using storage_steps::sql;
using Error = std::unexpected<std::string>;

namespace {

std::expected<std::string, std::string> read_conversation_title(db::Transaction& tx, std::string_view id) {
  auto statement = bound(tx, "SELECT title FROM conversations WHERE id=?1", id);
  if (!statement) return Error(statement.error());
  // Stepping must yield a row before column 0 is read, which makes this query the existence check
  // for the conversation too.
  if (auto row = sql(statement->step_row()); !row) return Error(row.error());
  return decode_utf8_lossy(statement->column_text(0));
}

std::expected<std::vector<std::string>, std::string> list_agent_session_ids(db::Transaction& tx, std::string_view id) {
  // JSON arrays keep insertion order, unlike the sorted object keys, so ORDER BY is what makes the
  // order of sessions repeatable.
  return collect(bound(tx, "SELECT id FROM agent_sessions WHERE conversation_id=?1 ORDER BY id", id),
                 [](const db::Statement& row) { return row.column_text(0); });
}

}  // namespace

std::expected<std::string, std::string> export_conversation_history_job(db::Transaction& tx,
                                                                        std::string_view conversation_id) {
  auto title = read_conversation_title(tx, conversation_id);
  if (!title) return Error(title.error());
  auto ids = list_agent_session_ids(tx, conversation_id);
  if (!ids) return Error(ids.error());
  // An explicit array, so a conversation without sessions exports [] and not null.
  nlohmann::json sessions = nlohmann::json::array();
  for (const auto& id : *ids) {
    auto rows = journal::journal_export_session_rows(tx, id);
    if (!rows) return Error(rows.error());
    sessions.push_back(std::move(*rows));
  }
  // nlohmann's objects keep their keys sorted, which is the document's order.
  const nlohmann::json document{
      {"format", kHistoryExportFormat},
      {"schemaVersion", kHistoryExportSchemaVersion},
      {"conversationId", decode_utf8_lossy(conversation_id)},
      {"title", std::move(*title)},
      {"sessions", std::move(sessions)},
  };
  // dump() throws on invalid UTF-8 by default, which is why the title and the id are decoded
  // lossily beforehand.
  return document.dump();
}

}  // namespace morvane::workspace
