#include "journal/call_cancellation.hpp"

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "journal/codecs.hpp"
#include "journal/result_presentation.hpp"
#include "journal/session_events.hpp"

namespace morvane::journal {

std::expected<void, std::string> journal_cancel_unstarted_calls(db::Transaction& tx, std::string_view session,
                                                                std::string_view status) {
  struct Call {
    std::string id;
    std::string name;
    std::string parent;
  };
  auto calls = tx.query_rows(
      "SELECT call_id,name,parent_id FROM agent_calls WHERE session_id=?1 AND started=0 AND result_seq IS NULL AND "
      "NOT EXISTS (SELECT 1 FROM agent_calls child WHERE child.session_id=?1 AND "
      "child.parent_id=agent_calls.call_id AND child.started=1)",
      [](const db::Statement& r) { return Call{r.column_text(0), r.column_text(1), r.column_text(2)}; }, session);
  if (!calls) return std::unexpected(std::move(calls.error()));
  for (const Call& call : *calls) {
    const nlohmann::json outcome{
        {"callId", call.id},
        {"ok", false},
        {"output", {{"executed", false}, {"isError", true}, {"status", std::string(status)}}}};
    auto seq = journal_append_event(tx, session, "raw:" + call.id, "tool_outcome", journal_json_text(outcome));
    if (!seq) return std::unexpected(std::move(seq.error()));
    if (auto done = tx.run("UPDATE agent_calls SET result_seq=?3 WHERE session_id=?1 AND call_id=?2", session,
                           call.id, *seq);
        !done) {
      return done;
    }
    if (call.id != call.parent) continue;
    if (auto done = journal_present_tool_outcome(tx, session, call.id, call.name, outcome, *seq, std::nullopt); !done) {
      return done;
    }
  }
  return {};
}

std::expected<void, std::string> journal_record_approval_environment(db::Transaction& tx, std::string_view session,
                                                                     std::string_view decision) {
  auto exists = journal_session_exists(tx, session);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return {};
  const nlohmann::json text{{"decision", std::string(decision)}, {"type", "approval_decision"}};
  auto appended = journal_append_environment(tx, session, "approval", text);
  if (!appended) return std::unexpected(std::move(appended.error()));
  if (decision != "rejected" && decision != "revision") return {};
  return journal_cancel_unstarted_calls(tx, session, decision);
}

}  // namespace morvane::journal
