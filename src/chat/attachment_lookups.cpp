/*
 * Reads attachment and conversation rows inside a transaction the caller supplies, and turns a
 * stored relative path into a file path that has been checked on disk. Database failures come back
 * as error text, while a missing row is an error or an empty result depending on the lookup. The
 * path lookup and the file resolver form two steps: the first yields the stored text, the second
 * checks it against the files root.
 */
#include "chat/attachment_lookups.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "file_access/pinned_paths.hpp"
#include "utils/text.hpp"
#include "workspace/attachment_reference.hpp"
#include "workspace/sql_steps.hpp"

namespace morvane::chat {

using storage_steps::bound;
using storage_steps::each_row;
using storage_steps::first_row;
using storage_steps::sql;

// Matches on the id alone, with no conversation filter, unlike the PDF lookup below.
std::expected<std::string, std::string> lookup_attachment_relative_path(db::Transaction& tx,
                                                                        std::string_view attachment_id) {
  auto row = first_row(tx, "SELECT relative_path FROM message_attachments WHERE id = ?1", attachment_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(fmt::format(fmt::runtime(kAttachmentNotFound), shown_id(attachment_id)));
  return (**row).column_text(0);
}

std::expected<WorkspaceMetadataMap, std::string> list_workspace_attachment_metadata(db::Transaction& tx,
                                                                                    std::string_view conversation_id) {
  auto statement = bound(tx,
                         "SELECT source_kind, source_id, display_name, mime_type, media_kind, relative_path FROM "
                         "message_attachments WHERE conversation_id = ?1 ORDER BY created_at ASC, rowid ASC",
                         conversation_id);
  if (!statement) return std::unexpected(std::move(statement.error()));
  const std::string prefix = fmt::format("workspace/{}/", conversation_id);
  WorkspaceMetadataMap out;
  // Rows arrive oldest first, with rowid settling equal times, so overwriting an existing key
  // leaves the newest attachment in place. Changing the ORDER BY would change which one wins.
  auto read = each_row(*statement, [&](const db::Statement& row) {
    AttachmentMetadataRow entry{row.column_text(0), row.column_optional_text(1), row.column_text(2),
                                row.column_text(3), row.column_text(4),          row.column_text(5)};
    // The prefix is compared before backslashes are converted, so it must be stored with forward
    // slashes. For conversation c1, "workspace/c1/docs\a.txt" gets the key "docs/a.txt", while the
    // entry keeps the path as stored.
    if (!entry.relative_path.starts_with(prefix)) return;
    std::string key = entry.relative_path.substr(prefix.size());
    std::replace(key.begin(), key.end(), '\\', '/');
    out.insert_or_assign(std::move(key), std::move(entry));
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<std::optional<AttachmentFileRow>, std::string> resolve_pdf_attachment_row(
    db::Transaction& tx, std::string_view attachment_id, std::string_view conversation_id) {
  auto row = first_row(tx,
                       "SELECT display_name, media_kind, mime_type, relative_path, reference_url FROM "
                       "message_attachments WHERE id = ?1 AND conversation_id = ?2",
                       attachment_id, conversation_id);
  if (!row) return std::unexpected(std::move(row.error()));
  // An attachment of another conversation looks the same as an unknown id: an empty optional, not
  // an error.
  if (!*row) return std::nullopt;
  const db::Statement& found = **row;
  return AttachmentFileRow{found.column_text(0), found.column_text(1), found.column_text(2), found.column_text(3),
                           found.column_text(4)};
}

std::expected<void, std::string> ensure_conversation_exists(db::Transaction& tx, std::string_view conversation_id) {
  auto row = first_row(tx, "SELECT 1 FROM conversations WHERE id = ?1 LIMIT 1", conversation_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(std::string(kSelectedConversationNotFound));
  return {};
}

std::expected<std::filesystem::path, std::string> resolve_attachment_file(const std::filesystem::path& files_root,
                                                                          std::string_view relative_path) {
  auto joined = workspace::resolve_attachment_storage_path(files_root, relative_path);
  if (!joined) return std::unexpected(std::move(joined.error()));
  const std::string target = joined->lexically_normal().string();
  const std::string root = files_root.lexically_normal().string();
  // Compared after normalising, so ".." parts are already folded. The added slash keeps a sibling
  // out: with root "/data/files", "/data/files2/a" does not match, and neither does the root
  // itself.
  if (!target.starts_with(root + "/")) return std::unexpected(std::string(kInvalidAttachmentPath));
  // Pinning walks from "/" without following anything; the root is canonical.
  auto pins = file_access::pin_existing_path({file_access::PinRequest{target, file_access::FileAccessTier::Read}});
  if (!pins) return std::unexpected(std::move(pins.error()));
  // Asked of the pins just taken, so a directory or other special file is refused even though it
  // exists below the root.
  if (!file_access::is_pinned_regular_file(*pins, target)) {
    return std::unexpected(fmt::format(fmt::runtime(kAttachmentNotRegularFile), relative_path));
  }
  return std::filesystem::path(target);
}

}  // namespace morvane::chat
