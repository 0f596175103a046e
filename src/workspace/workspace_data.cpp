/*
 * Counts the rows of the run-time tables and deletes them by scope. One table of scopes serves
 * both sides: it builds the counting statement and tells the purge which table a scope means. A
 * purge first makes sure nothing is running, then queues the file jobs, then deletes, because the
 * jobs are made from the very rows the deletes remove. Everything happens in the caller's
 * transaction, which is neither committed nor rolled back here.
 */
#include "workspace/workspace_data.hpp"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "utils/log.hpp"
#include "workspace/file_jobs.hpp"
#include "workspace/sql_steps.hpp"

namespace morvane::workspace {

using records::DataPurgeScope;
using storage_steps::bound;
using storage_steps::collect;
using storage_steps::each_row;
using storage_steps::run;
using storage_steps::sql;
using Error = std::unexpected<std::string>;

namespace {

// Each scope appears once and names one table. The order here is the order of the parts in the
// counting statement.
constexpr std::array<std::pair<DataPurgeScope, std::string_view>, 12> kCountedTables{{
    {DataPurgeScope::OrchestratorRuns, "execution_runs"},
    {DataPurgeScope::OrchestratorSteps, "execution_steps"},
    {DataPurgeScope::OrchestratorArtifacts, "execution_artifacts"},
    {DataPurgeScope::CompactionArtifacts, "compaction_artifacts"},
    {DataPurgeScope::Conversations, "conversations"},
    {DataPurgeScope::OrchestratorMessages, "execution_messages"},
    {DataPurgeScope::MessageAttachments, "message_attachments"},
    {DataPurgeScope::OrchestratorPendingCapabilityApprovals, "execution_pending_approvals"},
    {DataPurgeScope::PendingChatSteers, "pending_chat_steers"},
    {DataPurgeScope::ProcessRuns, "process_runs"},
    {DataPurgeScope::ProcessNodeRuns, "process_node_runs"},
    {DataPurgeScope::TriggerEvents, "trigger_events"},
}};

// Holds the twelve counted tables and agent_sessions, so a full purge can report more rows than
// the counts add up to. Deletes run in this order, with process_node_runs before process_runs,
// execution_steps before execution_runs, and conversations last.
constexpr std::array<std::string_view, 13> kAllRuntimeTables{
    "agent_sessions",      "execution_pending_approvals", "pending_chat_steers", "process_node_runs",
    "process_runs",        "execution_artifacts",         "execution_steps",     "execution_runs",
    "compaction_artifacts", "trigger_events",             "message_attachments", "execution_messages",
    "conversations"};

// Emptied as a side effect of the scopes in purges_agent_history; these rows are not part of the
// number the purge returns.
constexpr std::array<std::string_view, 6> kAgentHistoryTables{"agent_events",   "agent_payloads", "agent_epochs",
                                                              "agent_requests", "agent_calls",
                                                              "agent_compaction_staging"};

// Makes one statement with a row per category, holding the scope's text and its count. It begins
// with the count of execution_runs, and each further SELECT is joined on with UNION ALL.
// workspace_table_counts turns the text back into the scope.
std::string counts_statement() {
  std::string text;
  for (const auto& [scope, table] : kCountedTables) {
    if (!text.empty()) text += " UNION ALL ";
    text += fmt::format("SELECT '{}', COUNT(*) FROM {}", json::enum_text(scope), table);
  }
  return text;
}

std::vector<std::string_view> purged_tables(DataPurgeScope scope) {
  if (scope == DataPurgeScope::AllRuntimeData) return {kAllRuntimeTables.begin(), kAllRuntimeTables.end()};
  // Has to come before the loop, which would find only the conversations table for this scope.
  if (scope == DataPurgeScope::Conversations) return {"compaction_artifacts", "conversations"};
  for (const auto& [counted, table] : kCountedTables) {
    if (counted == scope) return {table};
  }
  // A scope found nowhere gives no tables, so the purge deletes nothing for it and returns 0.
  return {};
}

bool purges_agent_history(DataPurgeScope scope) {
  return scope == DataPurgeScope::OrchestratorArtifacts || scope == DataPurgeScope::CompactionArtifacts ||
         scope == DataPurgeScope::OrchestratorMessages || scope == DataPurgeScope::MessageAttachments;
}

// Runs in the same transaction as the deletes, so the answer still holds when they run. Only the
// status 'running' blocks a purge; rows with another status are deleted like the rest.
std::expected<void, std::string> ensure_no_running_runs(db::Transaction& tx) {
  auto chat = sql(tx.query_int64("SELECT COUNT(*) FROM execution_runs WHERE status = 'running'"));
  if (!chat) return Error(chat.error());
  auto process = sql(tx.query_int64("SELECT COUNT(*) FROM process_runs WHERE status = 'running'"));
  if (!process) return Error(process.error());
  if (*chat > 0 || *process > 0) return Error(kStopRunsBeforePurge);
  return {};
}

std::expected<std::vector<std::string>, std::string> column_texts(db::Transaction& tx, std::string_view text) {
  return collect(bound(tx, text), [](const db::Statement& row) { return row.column_text(0); });
}

// Must run before the deletes: it reads the conversation ids and attachment paths from rows that
// are gone afterwards.
std::expected<void, std::string> queue_purged_files(db::Transaction& tx, DataPurgeScope scope, std::int64_t now) {
  if (scope == DataPurgeScope::Conversations || scope == DataPurgeScope::AllRuntimeData) {
    auto ids = column_texts(tx, "SELECT id FROM conversations ORDER BY id");
    if (!ids) return Error(ids.error());
    for (const auto& id : *ids) {
      // One cleanup per conversation stands in for jobs on single attachments, so these scopes
      // return without reading the attachment paths.
      if (auto queued = enqueue_conversation_file_cleanup(tx, id, now); !queued) return queued;
    }
    return {};
  }
  // Purging messages queues the attachment files just as purging attachments does; the remaining
  // scopes queue no files.
  if (scope != DataPurgeScope::OrchestratorMessages && scope != DataPurgeScope::MessageAttachments) return {};
  auto paths = column_texts(tx, "SELECT relative_path FROM message_attachments");
  if (!paths) return Error(paths.error());
  for (const auto& path : *paths) {
    // One stored path no job may name must not keep every other row.
    if (!normalize_file_job_path(path)) {
      log_line("workspace", fmt::format("purge: skipping the file of attachment path '{}': {}", path,
                                        kFileJobPathRefused));
      continue;
    }
    auto queued = enqueue_file_job(tx, FileJobOperation::delete_file, path, now);
    // Unlike a refused path, a job that cannot be queued ends the purge, before any row has been
    // deleted.
    if (!queued) return Error(queued.error());
  }
  return {};
}

std::expected<std::uint64_t, std::string> purge_workspace_tables(db::Transaction& tx, DataPurgeScope scope) {
  if (purges_agent_history(scope)) {
    // The session rows stay but are marked as invalidated, since the history stored for them is
    // emptied next.
    if (auto done = run(tx, "UPDATE agent_sessions SET invalidated=1"); !done) return Error(done.error());
    for (auto table : kAgentHistoryTables) {
      if (auto done = run(tx, fmt::format("DELETE FROM {}", table)); !done) return Error(done.error());
    }
  }
  std::uint64_t deleted = 0;
  for (auto table : purged_tables(scope)) {
    // SQL cannot bind a table name as a value, so it is formatted in; the names come only from the
    // constants above.
    auto count = run(tx, fmt::format("DELETE FROM {}", table));
    if (!count) return Error(count.error());
    deleted += static_cast<std::uint64_t>(*count);
  }
  return deleted;
}

}  // namespace

std::expected<records::WorkspaceDataStats, std::string> workspace_table_counts(db::Transaction& tx) {
  auto statement = bound(tx, counts_statement());
  if (!statement) return Error(statement.error());
  records::WorkspaceDataStats stats;
  // The reader returns nothing, so each_row cannot be stopped from inside it. An unreadable scope
  // is kept here and reported after the last row; with several, the last one wins.
  std::optional<std::string> unknown;
  auto read = each_row(*statement, [&](const db::Statement& row) {
    auto scope = json::enum_from_text<DataPurgeScope>(row.column_text(0));
    if (!scope) {
      unknown = scope.error();
      return;
    }
    stats.counts.push_back({*scope, row.column_int64(1)});
  });
  if (!read) return Error(read.error());
  if (unknown) return Error(*unknown);
  return stats;
}

// An error can come after jobs were queued or some tables emptied, so the caller must not commit
// the transaction when this fails.
std::expected<std::uint64_t, std::string> purge_workspace_job(db::Transaction& tx, DataPurgeScope scope,
                                                              std::int64_t now) {
  if (auto idle = ensure_no_running_runs(tx); !idle) return Error(idle.error());
  if (auto queued = queue_purged_files(tx, scope, now); !queued) return Error(queued.error());
  return purge_workspace_tables(tx, scope);
}

}  // namespace morvane::workspace
