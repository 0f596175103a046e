/*
 * Gives a finished call a new outcome and decides how that outcome is later shown. A replacement
 * is appended as an event of its own, then the call's result_seq is pointed at it and
 * presentation_seq is cleared, which makes the call pending again. The source id
 * "raw:{call}:answer:{replacement}" written in the first step is what journal_outcome_shown later
 * recognises as a replacement.
 */
#include "journal/result_replacement.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "journal/codecs.hpp"
#include "journal/detail/result_shown.hpp"
#include "journal/operations.hpp"
#include "journal/session_events.hpp"
#include "journal/tool_calls.hpp"

namespace morvane::journal {
namespace {

using Done = std::expected<void, std::string>;

Done replace_result(db::Transaction& tx, std::string_view key, const std::string& call_id,
                    const std::string& replacement, const nlohmann::json& outcome) {
  auto exists = journal_session_exists(tx, key);
  // A missing session is not an error: there is nothing to replace, so the call succeeds without
  // writing.
  if (!exists || !*exists) return exists ? Done() : Done(std::unexpected(std::move(exists.error())));
  auto call = tx.query_optional("SELECT 1 FROM agent_calls WHERE session_id=?1 AND call_id=?2",
                                [](const db::Statement& r) { return r.column_int64(0); }, key, call_id);
  if (!call) return std::unexpected(std::move(call.error()));
  if (!*call) return std::unexpected(std::string(result_without_call_error));
  // The returned seq decides whether the update below takes effect: if the call already points at
  // 30, a seq of 20 matches no row and leaves both result and presentation alone.
  auto seq = journal_append_event(tx, key, fmt::format("raw:{}:answer:{}", call_id, replacement), "tool_outcome",
                                  journal_json_text(outcome));
  if (!seq) return std::unexpected(std::move(seq.error()));
  // Forward only: writing an older replacement again must not bring its outcome back.
  return tx.run(
      "UPDATE agent_calls SET result_seq=?3,presentation_seq=NULL WHERE session_id=?1 AND call_id=?2 AND "
      "(result_seq IS NULL OR result_seq<?3)",
      key, call_id, *seq);
}

}  // namespace

std::expected<void, std::string> journal_replace_tool_result(const JournalRun& run, std::string_view replacement,
                                                             const nlohmann::json& outcome) {
  if (!run.db) return {};
  const auto id = outcome.is_object() ? outcome.find("callId") : outcome.end();
  if (id == outcome.end() || !id->is_string()) return std::unexpected(std::string(result_without_call_error));
  const std::string key = journal_session_key(run);
  return journal_operation(*run.db, op::tool_result_replace, key,
                           [key, call_id = id->get<std::string>(), replacement = std::string(replacement),
                            outcome](db::Transaction& tx) { return replace_result(tx, key, call_id, replacement, outcome); });
}

std::expected<OutcomeShown, std::string> journal_outcome_shown(db::Transaction& tx, std::string_view session,
                                                               std::string_view call_id, std::int64_t result_seq) {
  auto source = tx.query_optional("SELECT source_id FROM agent_events WHERE session_id=?1 AND seq=?2",
                                  [](const db::Statement& r) { return r.column_text(0); }, session, result_seq);
  if (!source) return std::unexpected(std::move(source.error()));
  const std::string own = fmt::format("raw:{}:answer:", call_id);
  // An ordinary result, or a seq without an event, keeps the plain id and the tool result form.
  if (!*source || !(*source)->starts_with(own)) return OutcomeShown{fmt::format("result:{}", call_id), false};
  // The call's own result, or the result of an earlier replacement ("result:{call}:answer:...").
  const std::string first = fmt::format("result:{}", call_id);
  // The range finds ids beginning with "result:{call}:answer:", because ';' directly follows ':'
  // in ASCII. A match means the call already has a shown result, so the replacement goes out as
  // text.
  auto shown = tx.query_one(
      "SELECT EXISTS(SELECT 1 FROM agent_events WHERE session_id=?1 AND (source_id=?2 OR (source_id>=?3 AND "
      "source_id<?4)))",
      [](const db::Statement& r) { return r.column_int64(0) != 0; }, session, first, first + ":answer:",
      first + ":answer;");
  if (!shown) return std::unexpected(std::move(shown.error()));
  // Dropping the four characters of "raw:" turns "raw:c7:answer:r2" into "result:c7:answer:r2".
  return OutcomeShown{"result:" + (*source)->substr(4), *shown};
}

}  // namespace morvane::journal
