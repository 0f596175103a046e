/*
 * Binds the page's workspace commands to the functions that do the work, stating for each which
 * arguments come from the page and that the application state comes with them. The file commands
 * are pool commands, and each builds its attachment service from the state it was given.
 * Statistics, purge and export are coroutines that await database jobs instead. Failures travel
 * back as text, and the first one ends the command.
 */
#include "commands/workspace_commands.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/command_builders.hpp"
#include "chat/conversation_summary.hpp"
#include "chat/workspace_files.hpp"
#include "db/db_facade.hpp"
#include "db/sqlite_error.hpp"
#include "documents/office/office_preview.hpp"
#include "documents/pdf/pdf_pages.hpp"
#include "records/workspace_data_records.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"
#include "workspace/history_export.hpp"
#include "workspace/workspace_data.hpp"
#include "workspace/workspace_markdown.hpp"

namespace morvane::commands {

using app::AppState;
using app::page_arg;
using app::pool_command;
using app::state_arg;
using records::DataPurgeScope;
using records::WorkspaceDataStats;
using Awaited = boost::asio::awaitable<std::expected<WorkspaceDataStats, std::string>>;

namespace {

// Takes the handle by value because the coroutine starts only when awaited. By then the stats
// command's lambda has returned and its `state` is gone, so a reference into it would dangle.
Awaited read_workspace_stats(db::DbHandle db) {
  auto count = [](db::Transaction& tx) { return workspace::workspace_table_counts(tx); };
  co_return co_await db::db_read_async(db, workspace::kOpWorkspaceStats, workspace::kWorkspaceCorrelation, count);
}

// Purges first and counts second, in two separate database jobs, so the returned stats describe
// what is left. An error from the count does not mean the purge failed: by then it has already
// succeeded.
boost::asio::awaitable<std::expected<records::WorkspacePurgeResult, std::string>> purge_workspace_data(
    AppState state, DataPurgeScope scope) {
  // Read once, before the job is handed over, so the purge works from the moment of the command
  // and not from when the database gets to it.
  const std::int64_t now = unix_seconds_now();
  auto purge = [scope, now](db::Transaction& tx) { return workspace::purge_workspace_job(tx, scope, now); };
  auto deleted =
      co_await db::db_write_async(state.storage, workspace::kOpWorkspacePurge, workspace::kWorkspaceCorrelation, purge);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  auto stats = co_await read_workspace_stats(state.storage);
  if (!stats) co_return std::unexpected(std::move(stats.error()));
  co_return records::WorkspacePurgeResult{scope, *deleted, std::move(*stats)};
}

boost::asio::awaitable<std::expected<std::string, std::string>> export_conversation_history(AppState state,
                                                                                           std::string id) {
  // The job holds its own copy of the id, since the id is used again as the read's correlation
  // and, after the await, in the error text.
  auto job = [id](db::Transaction& tx) { return workspace::export_conversation_history_job(tx, id); };
  auto exported = co_await db::db_read_async(state.storage, workspace::kOpWorkspaceExport, id, job);
  // The conversation's own row is the only one the export requires: without
  // it the id is unknown, which the caller is told in its own words.
  if (!exported && exported.error() == db::kNoRowsMessage)
    co_return std::unexpected(fmt::format(fmt::runtime(chat::kConversationNotFound), shown_id(id)));
  // Success and all other database errors pass through unchanged.
  co_return exported;
}

}  // namespace

// Each command here uses the result as a temporary inside one call, while its own `state` is still
// alive, so the service does not outlive the state it was built from.
workspace::MessageAttachmentService attachment_service_of(const AppState& state) {
  return workspace::MessageAttachmentService{.files_root = state.file_jobs.root, .file_access = state.tools.file_access};
}

// The argument entries of a command stand in the order of its lambda's parameters. Neighbouring
// strings, such as conversation id and relative path, could be swapped without a compile error, so
// change both lists together. The quoted names are what the page sends.
void register_workspace_commands(app::CommandTable& table, PathOpener open) {
  table.add(pool_command(
      "list_workspace_files",
      [](std::string conversation_id, AppState state) {
        return chat::list_workspace_file_metadata(state.storage, attachment_service_of(state), conversation_id);
      },
      page_arg<std::string>("conversationId"), state_arg));

  table.add(pool_command(
      "get_workspace_file_preview",
      [](std::string conversation_id, std::string relative_path,
         std::optional<records::WorkspaceFilePreviewOptions> options, AppState state) {
        // Fetches a single page as a full-page image: the index becomes the offset and the limit
        // is 1, so index 4 reads just the page at offset 4.
        const chat::PdfPagePreviewer pdf = [](const std::string& path, const file_access::PinnedPaths& pins,
                                              std::uint64_t page_index, std::uint32_t max_dimension) {
          return documents::read_pdf_pages(path, &pins,
                                           {.offset = page_index, .limit = 1, .max_dimension = max_dimension,
                                            .images = true, .kind = documents::PdfImageKind::full_page});
        };
        // Options the page leaves out become a default-constructed set, so the preview code does
        // not have to handle their absence.
        return chat::preview_workspace_file(state.storage, attachment_service_of(state), conversation_id,
                                            relative_path, options.value_or(records::WorkspaceFilePreviewOptions{}),
                                            pdf, documents::preview_office_file);
      },
      page_arg<std::string>("conversationId"), page_arg<std::string>("relativePath"),
      page_arg<std::optional<records::WorkspaceFilePreviewOptions>>("options"), state_arg));

  table.add(pool_command(
      "read_workspace_markdown",
      [](std::string conversation_id, std::string relative_path,
         AppState state) -> std::expected<workspace::WorkspaceMarkdownDocument, std::string> {
        // Checked here because the markdown reader is not given the storage handle and so cannot
        // tell an unknown conversation by itself.
        if (auto exists = chat::ensure_workspace_conversation(state.storage, conversation_id); !exists) {
          return std::unexpected(exists.error());
        }
        return workspace::read_workspace_markdown_file(attachment_service_of(state), conversation_id, relative_path);
      },
      page_arg<std::string>("conversationId"), page_arg<std::string>("relativePath"), state_arg));

  table.add(pool_command(
      "save_workspace_markdown",
      [](std::string conversation_id, std::string relative_path, std::string content, std::string expected_version,
         AppState state) -> std::expected<workspace::WorkspaceMarkdownDocument, std::string> {
        // The same check comes before the save, so nothing is written for a conversation that
        // fails it.
        if (auto exists = chat::ensure_workspace_conversation(state.storage, conversation_id); !exists) {
          return std::unexpected(exists.error());
        }
        // The expected version is handed on just as the page sent it; this command compares
        // nothing itself.
        return workspace::save_workspace_markdown_file(attachment_service_of(state), conversation_id, relative_path,
                                                       content, expected_version);
      },
      page_arg<std::string>("conversationId"), page_arg<std::string>("relativePath"),
      page_arg<std::string>("content"), page_arg<std::string>("expectedVersion"), state_arg));

  // The opener is copied into the lambda because the command is run after this registering call
  // has returned.
  table.add(pool_command(
      "open_workspace_file",
      [open](std::string conversation_id, std::string relative_path, AppState state) -> std::expected<void, std::string> {
        auto path = chat::resolve_workspace_file_to_open(state.storage, attachment_service_of(state), conversation_id,
                                                         relative_path);
        // The opener is reached only with a path that was resolved; a refusal ends the command
        // before the desktop is involved.
        if (!path) return std::unexpected(path.error());
        return open(*path);
      },
      page_arg<std::string>("conversationId"), page_arg<std::string>("relativePath"), state_arg));

  // Takes no conversation id: the attachment id and the storage are enough to resolve the path.
  table.add(pool_command(
      "open_message_attachment",
      [open](std::string attachment_id, AppState state) -> std::expected<void, std::string> {
        auto path = chat::resolve_attachment_file_to_open(state.storage, attachment_service_of(state), attachment_id);
        if (!path) return std::unexpected(path.error());
        return open(*path);
      },
      page_arg<std::string>("attachmentId"), state_arg));

  table.add(app::async_command(
      "get_workspace_data_stats", [](AppState state) { return read_workspace_stats(state.storage); }, state_arg));

  // The lambda only creates the coroutine. Moving the state into the coroutine's own parameter
  // keeps it alive after the lambda has returned.
  table.add(app::async_command(
      "purge_workspace_data",
      [](DataPurgeScope scope, AppState state) { return purge_workspace_data(std::move(state), scope); },
      page_arg<DataPurgeScope>("scope"), state_arg));

  table.add(app::async_command(
      "export_conversation_history",
      [](std::string conversation_id, AppState state) {
        return export_conversation_history(std::move(state), std::move(conversation_id));
      },
      page_arg<std::string>("conversationId"), state_arg));
}

}  // namespace morvane::commands
