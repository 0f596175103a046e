/*
 * Builds the short form of a conversation from SQLite rows: title, last activity, latest run
 * status, flags, a preview and a few tags. The single read and the list read select the same seven
 * leading columns, and one row reader turns these into a summary by position. That reader leaves
 * the tags empty, so each read adds them afterwards from the text it chooses. Both reads leave out
 * archived conversations and work inside the transaction they are given.
 */
#include "chat/conversation_summary.hpp"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"
#include "workspace/sql_steps.hpp"

namespace morvane::chat {
namespace {

using storage_steps::bound;
using storage_steps::collect;
using storage_steps::first_row;

constexpr std::size_t kMaxTags = 4;
constexpr std::size_t kMinTagBytes = 4;

// The columns every summary read shares; ?1 is absent from the list query.
constexpr const char* kSummaryColumns =
    "c.id, c.title, c.updated_at, "
    "COALESCE((SELECT r.status FROM execution_runs r WHERE r.conversation_id = c.id "
    "ORDER BY r.started_at DESC, r.rowid DESC LIMIT 1), 'completed'), "
    "c.pinned, c.hidden_from_threads, "
    "COALESCE((SELECT m.content FROM execution_messages m WHERE m.conversation_id = c.id "
    "ORDER BY m.created_at DESC, m.rowid DESC LIMIT 1), '')";

constexpr const char* kLatestUserPrompt =
    "COALESCE((SELECT m.content FROM execution_messages m WHERE m.conversation_id = c.id AND m.role = 'user' "
    "ORDER BY m.created_at DESC, m.rowid DESC LIMIT 1), '')";

// Columns are read by position, so this must keep step with kSummaryColumns: 3 is the run status,
// 6 the newest message. A further column goes after these, as the list query does with the user
// prompt at 7.
ConversationSummary summary_of_row(const db::Statement& row) {
  return ConversationSummary{
      .id = row.column_text(0),
      .title = row.column_text(1),
      .last_activity = row.column_text(2),
      .preview = compact_text(row.column_text(6), kPreviewLimit),
      .status = row.column_text(3),
      .pinned = row.column_int64(4) != 0,
      .hidden_from_threads = row.column_int64(5) != 0,
      .tags = {},
  };
}

}  // namespace

std::vector<std::string> summary_tags(std::string_view text, std::optional<std::string_view> skip_prefix) {
  const std::string valid = decode_utf8_lossy(text);
  // An empty prefix begins any text and so gives no tags at all; only nullopt turns the test off.
  if (skip_prefix && trim_unicode_whitespace(valid).starts_with(*skip_prefix)) return {};
  std::vector<std::string> tags;
  std::string piece;
  auto finish_piece = [&] {
    if (!piece.empty()) {
      std::string lowered = unicode_lower(piece);
      // The length is counted in bytes after lower-casing: "Fix the login page" gives "login" and
      // "page", while a two-letter Cyrillic word already has its 4 bytes.
      if (lowered.size() >= kMinTagBytes) tags.push_back(std::move(lowered));
      piece.clear();
    }
  };
  std::size_t pos = 0;
  while (pos < valid.size() && tags.size() < kMaxTags) {
    const std::size_t start = pos;
    const char32_t scalar = next_scalar(valid, pos);
    if (u_isalnum(static_cast<UChar32>(scalar))) {
      piece.append(valid, start, pos - start);
    } else {
      finish_piece();
    }
  }
  // Text that ends inside a word has no separator to close it; without this call "login page"
  // would give only "login".
  if (tags.size() < kMaxTags) finish_piece();
  return tags;
}

std::expected<std::optional<ConversationSummary>, std::string> conversation_summary(db::Transaction& tx,
                                                                                     std::string_view conversation_id,
                                                                                     std::string_view skip_prefix) {
  // Read at every progress report: the text is made once.
  static const std::string kSummaryQuery =
      fmt::format("SELECT {} FROM conversations c WHERE c.id = ?1 AND c.archived = 0", kSummaryColumns);
  auto row = first_row(tx, kSummaryQuery, conversation_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  ConversationSummary summary = summary_of_row(**row);
  // The tags need the whole message, so the column is read again instead of using the preview,
  // which is bounded by kPreviewLimit.
  summary.tags = summary_tags((*row)->column_text(6), skip_prefix);
  return summary;
}

std::expected<std::vector<ConversationSummary>, std::string> list_conversation_summaries(db::Transaction& tx) {
  return collect(bound(tx, fmt::format("SELECT {}, {} FROM conversations c WHERE c.archived = 0 "
                                       "ORDER BY c.pinned DESC, c.updated_at DESC, c.rowid DESC",
                                       kSummaryColumns, kLatestUserPrompt)),
                 [](const db::Statement& row) {
                   ConversationSummary summary = summary_of_row(row);
                   const std::string prompt = row.column_text(7);
                   // A conversation without a user message, or with an empty newest one, takes its
                   // tags from the newest message of any role.
                   summary.tags = summary_tags(prompt.empty() ? row.column_text(6) : prompt);
                   return summary;
                 });
}

}  // namespace morvane::chat
