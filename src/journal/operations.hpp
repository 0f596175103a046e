#pragma once

#include <array>
#include <string>
#include <string_view>

#include "db/db_error.hpp"
#include "db/db_facade.hpp"

namespace morvane::journal {

// One journal storage operation: its op key and whether it reads (a
// "BEGIN DEFERRED" transaction on a reader thread) or writes ("BEGIN
// IMMEDIATE" on the single writer thread). A write that no tool effect waits
// for commits without its own flush: the plan and start of a call with an
// outside effect are synced and so carry every earlier journal write to disk
// before the effect.
struct JournalOp {
  std::string_view key;
  db::DbAccess access;
  db::Durability durability = db::Durability::Synced;
};

namespace op {
using enum db::DbAccess;
using db::Durability::Deferred;
inline constexpr JournalOp before_admission{"agent.before_admission", Read};
inline constexpr JournalOp admit{"agent.admit", Write, Deferred};
inline constexpr JournalOp source{"agent.source", Read};
inline constexpr JournalOp task{"agent.task", Read};
inline constexpr JournalOp prepared_events{"agent.prepared.events", Read};
inline constexpr JournalOp configuration_events{"agent.configuration.events", Read};
inline constexpr JournalOp dispatch{"agent.dispatch", Write, Deferred};
inline constexpr JournalOp prefix{"agent.prefix", Read};
inline constexpr JournalOp instructions{"agent.instructions", Read};
inline constexpr JournalOp worker_scope{"agent.worker.scope", Read};
inline constexpr JournalOp response{"agent.response", Write, Deferred};
inline constexpr JournalOp calls_plan{"agent.calls.plan", Write};
inline constexpr JournalOp tool_start{"agent.tool.start", Write};
inline constexpr JournalOp tool_result{"agent.tool.result", Write};
inline constexpr JournalOp tool_result_replace{"agent.tool.result.replace", Write};
inline constexpr JournalOp calls_settle{"agent.calls.settle", Write};
inline constexpr JournalOp calls_unfinished{"agent.calls.unfinished", Read};
inline constexpr JournalOp trace_reference{"agent.trace.reference", Read};
inline constexpr JournalOp read_reuse{"agent.read.reuse", Read};
inline constexpr JournalOp results_pending{"agent.results.pending", Read};
inline constexpr JournalOp results_publish{"agent.results.publish", Write, Deferred};
inline constexpr JournalOp turn_end{"agent.turn.end", Write, Deferred};
inline constexpr JournalOp feedback{"agent.feedback", Write, Deferred};
inline constexpr JournalOp progress{"agent.progress", Write, Deferred};
inline constexpr JournalOp configuration_transition{"agent.configuration.transition", Write};
inline constexpr JournalOp epoch_reopen{"agent.epoch.reopen", Write};
inline constexpr JournalOp compaction_snapshot{"agent.compaction.snapshot", Read};
inline constexpr JournalOp compaction_commit{"agent.compaction.commit", Write, Deferred};
}  // namespace op

inline constexpr std::array<JournalOp, 28> journal_operations{
    op::before_admission, op::admit,         op::source,          op::task,
    op::prepared_events,  op::configuration_events, op::dispatch, op::prefix,
    op::instructions,     op::worker_scope,  op::response,        op::calls_plan,
    op::tool_start,       op::tool_result,   op::trace_reference, op::read_reuse,
    op::results_pending,  op::results_publish, op::turn_end,      op::feedback,
    op::progress,         op::configuration_transition, op::compaction_snapshot, op::compaction_commit,
    op::calls_settle,     op::tool_result_replace, op::calls_unfinished, op::epoch_reopen};

// The operation under its own key, committed as `durability` asks.
constexpr JournalOp with_durability(JournalOp operation, db::Durability durability) {
  operation.durability = durability;
  return operation;
}

// The transaction statement the kernel opens the operation's job with.
constexpr std::string_view journal_begin_statement(db::DbAccess access) {
  return access == db::DbAccess::Read ? "BEGIN DEFERRED" : "BEGIN IMMEDIATE";
}

// Every journal operation passes here: the session key is the correlation id,
// the job owns its inputs, and the calling thread blocks (never an I/O
// thread). One call site per access, so every journal read reports the same
// caller location and so does every journal write.
template <class F>
db::facade_result_t<F> journal_operation(const db::DbHandle& handle, const JournalOp& operation,
                                         std::string session_key, F&& job) {
  if (operation.access == db::DbAccess::Read) {
    return db::db_read(handle, operation.key, std::move(session_key), std::forward<F>(job));
  }
  if (operation.durability == db::Durability::Deferred) {
    return db::db_write_deferred(handle, operation.key, std::move(session_key), std::forward<F>(job));
  }
  return db::db_write(handle, operation.key, std::move(session_key), std::forward<F>(job));
}

}  // namespace morvane::journal
