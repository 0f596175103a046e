/*
 * Answers a turn's session reads inside one journal operation. journal_turn_reads packs the
 * request and a weak kernel reference into the callback, and read_turn runs the reads in a fixed
 * order: session, known sources, latest task, unresolved tool calls, pending results. The first
 * read that fails ends the sequence, and refuse copies its text into the later fields. Such a
 * failure travels inside TurnReads, so the callback itself still returns a value.
 */
#include "journal/turn_reads.hpp"

#include <memory>

#include "db/connection.hpp"
#include "journal/admission.hpp"
#include "journal/context_reads.hpp"
#include "journal/operations.hpp"

namespace morvane::journal {
namespace {

template <class... Pieces>
void refuse(const std::string& error, Pieces&... pieces) {
  ((pieces = std::unexpected(error)), ...);
}

std::vector<std::string> asked_sources(const TurnReadRequest& request, bool session_exists) {
  std::vector<std::string> ids;
  // With sources a (user) and b (not user), a missing session gives [a, b] and an existing one
  // gives [a].
  for (const TurnSource& source : request.sources)
    if (!session_exists || source.user) ids.push_back(source.id);
  return ids;
}

TurnReads read_turn(db::Transaction& tx, const std::weak_ptr<db::DatabaseKernel>& database,
                    const TurnReadRequest& request) {
  const std::string& key = request.session;
  TurnReads out;
  out.session = journal_load_session(tx, key);
  if (!out.session) {
    refuse(out.session.error(), out.known_sources, out.task, out.before_admission, out.pending);
    return out;
  }
  const bool exists = out.session->has_value();
  out.known_sources = journal_known_sources(tx, key, asked_sources(request, exists));
  if (!out.known_sources) {
    refuse(out.known_sources.error(), out.task, out.before_admission, out.pending);
    return out;
  }
  out.task = journal_latest_task(tx, key, database);
  if (!out.task) {
    refuse(out.task.error(), out.before_admission, out.pending);
    return out;
  }
  auto unresolved = has_unresolved_tool_calls(tx, key);
  if (!unresolved) {
    out.before_admission = std::unexpected(std::move(unresolved.error()));
  } else if (*unresolved) {
    // Unresolved calls become an error, not a false value, so the pending results are skipped too.
    // A plain false here means only that the session does not exist yet.
    out.before_admission = std::unexpected(std::string(unresolved_tool_execution_error));
  } else {
    out.before_admission = exists;
  }
  if (!out.before_admission) {
    refuse(out.before_admission.error(), out.pending);
    return out;
  }
  // The session found above is the one these rows belong to: same snapshot.
  if (exists) out.pending = journal_pending_results(tx, key, request.conversation);
  return out;
}

}  // namespace

std::expected<TurnReads, std::string> journal_turn_reads(const db::DbHandle& handle, TurnReadRequest request) {
  std::weak_ptr<db::DatabaseKernel> database;
  if (auto kernel = db::kernel_handle(handle)) database = *kernel;
  // The key is copied out before request is moved into the callback below.
  std::string key = request.session;
  return journal_operation(handle, op::instructions, std::move(key),
                           [request = std::move(request), database](db::Transaction& tx)
                               -> std::expected<TurnReads, std::string> { return read_turn(tx, database, request); });
}

}  // namespace morvane::journal
