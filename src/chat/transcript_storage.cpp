/*
 * Reads and writes a conversation's messages with their attachments, and loads the planner memory
 * and artifact rows that belong to it. Messages come back as a page of the visible ones or as the
 * full transcript; both read attachments in one query, match them to messages in memory by id, and
 * derive each message's kind as the row is read. The history load builds on the transcript and
 * filters it by that kind. Everything runs in the caller's transaction and returns the first
 * error, so rows written before a failed insert are the caller's to roll back.
 */
#include "chat/transcript_storage.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "utils/json/codec.hpp"
#include "utils/text.hpp"
#include "workspace/sql_steps.hpp"

namespace morvane::chat {
namespace {

using records::MessageAttachmentRecord;
using records::MessageRecord;
using storage_steps::bound;
using storage_steps::collect;
using storage_steps::each_row;
using storage_steps::first_row;
using storage_steps::run;
using storage_steps::sql;

// The same five names stand in kVisibleCondition, which filters in SQL; a name added to one list
// only would be hidden in one place and shown in the other. Plain "orchestrator" is not among
// them, so its messages stay visible.
constexpr std::string_view kHiddenAgentNames[] = {"orchestrator_tool_call", "orchestrator_tool_result",
                                                  "orchestrator_tool_feedback", "orchestrator_compact_boundary",
                                                  "orchestrator_status"};

// The order is shared by read_attachment, which reads by position, and by the insert in
// insert_chat_message, which binds by position. A new column must be added to all three at the
// same place.
constexpr const char* kAttachmentColumns =
    "id, conversation_id, message_id, source_kind, source_id, source_index, display_name, media_kind, mime_type, "
    "size_bytes, sha256, relative_path, reference_url, model_supported, metadata_json, created_at";

// COALESCE is needed because NULL NOT IN (...) is NULL in SQL, not true: without it, messages with
// no agent name, such as injected steers, would drop out of the page.
constexpr const char* kVisibleCondition =
    "COALESCE(agent_name, '') NOT IN ('orchestrator_tool_call', 'orchestrator_tool_result', "
    "'orchestrator_tool_feedback', 'orchestrator_compact_boundary', 'orchestrator_status')";

// Expects a row selected with kAttachmentColumns. The flag at place 13 is stored as a number, and
// any value but 0 counts as true.
MessageAttachmentRecord read_attachment(const db::Statement& row) {
  return MessageAttachmentRecord{
      .id = row.column_text(0),
      .conversation_id = row.column_text(1),
      .message_id = row.column_text(2),
      .source_kind = row.column_text(3),
      .source_id = row.column_optional_text(4),
      .source_index = row.column_optional_int64(5),
      .display_name = row.column_text(6),
      .media_kind = row.column_text(7),
      .mime_type = row.column_text(8),
      .size_bytes = row.column_int64(9),
      .sha256 = row.column_text(10),
      .relative_path = row.column_text(11),
      .reference_url = row.column_text(12),
      .model_supported = row.column_int64(13) != 0,
      .metadata_json = row.column_optional_text(14),
      .created_at = row.column_text(15),
  };
}

// id, role, agent_name, content, created_at
MessageRecord read_message(const db::Statement& row, std::string_view compaction_prefix) {
  MessageRecord message;
  message.id = row.column_text(0);
  message.role = row.column_text(1);
  message.agent_name = row.column_optional_text(2);
  message.content = row.column_text(3);
  message.created_at = row.column_text(4);
  // The kind is not stored but worked out at each read from the fields set above, so a different
  // prefix also changes how old messages are classed.
  message.kind = message_role_name(message.role, message.agent_name, message.content, compaction_prefix);
  return message;
}

using AttachmentGroups = std::map<std::string, std::vector<MessageAttachmentRecord>, std::less<>>;

// Rows are appended as they arrive, so the ORDER BY of the statement decides the order of
// attachments within each message.
std::expected<void, std::string> group_attachments(db::Statement& statement, AttachmentGroups& groups) {
  return each_row(statement, [&](const db::Statement& row) {
    auto attachment = read_attachment(row);
    // The map has used the id to find or create its entry by the time push_back moves the record
    // away.
    groups[attachment.message_id].push_back(std::move(attachment));
  });
}

}  // namespace

bool is_hidden_agent_name(std::string_view agent_name) {
  return std::find(std::begin(kHiddenAgentNames), std::end(kHiddenAgentNames), agent_name) !=
         std::end(kHiddenAgentNames);
}

// The agent name is looked at first and the role only when the name settles nothing. An agent name
// not listed here with the role "assistant" gives "assistant"; a role other than "assistant" or
// "user" ends as "agent_summary".
std::string message_role_name(std::string_view role, const std::optional<std::string>& agent_name,
                              std::string_view content, std::string_view compaction_prefix) {
  if (agent_name) {
    const std::string_view name = *agent_name;
    if (name == "orchestrator") {
      // Trimming lets a summary with leading blank lines still match. The prefix must not be
      // empty: every text starts with an empty one, so all orchestrator messages would count as
      // compactions.
      return trim_unicode_whitespace(content).starts_with(compaction_prefix) ? "context_compaction" : "assistant";
    }
    if (name == "orchestrator_status") return "status";
    if (name == "orchestrator_tool_call") return "tool_call";
    if (name == "orchestrator_tool_result") return "tool_result";
    if (name == "orchestrator_tool_feedback") return "tool_feedback";
    if (name == "orchestrator_compact_boundary") return "compact_boundary";
  }
  if (role == "assistant") return "assistant";
  if (role == "user") return "user";
  return "agent_summary";
}

std::expected<MessagePage, std::string> page_chat_messages(db::Transaction& tx, std::string_view conversation_id,
                                                           const std::optional<MessageCursor>& cursor,
                                                           std::uint32_t limit, std::string_view compaction_prefix) {
  // The lower bound matters below: with at least one row asked for, an empty page can only mean
  // that no message matched.
  const std::uint32_t size = std::clamp<std::uint32_t>(limit, 1, kMaxMessagePage);
  // The extra row only shows whether an older page exists; it is cut off again before the result
  // is built.
  const auto fetch = static_cast<std::int64_t>(size) + 1;
  // Pages are read at every progress report: the texts are made once.
  static const std::string kOlderPage =
      fmt::format("SELECT id, role, agent_name, content, created_at FROM execution_messages "
                  "WHERE conversation_id = ?1 AND {} AND (created_at < ?2 OR (created_at = ?2 AND "
                  "id < ?3)) ORDER BY created_at DESC, id DESC LIMIT ?4",
                  kVisibleCondition);
  static const std::string kNewestPage =
      fmt::format("SELECT id, role, agent_name, content, created_at FROM execution_messages "
                  "WHERE conversation_id = ?1 AND {} ORDER BY created_at DESC, id DESC LIMIT ?2",
                  kVisibleCondition);
  // The row count is ?4 after a cursor and ?2 without one, so each text has its own list of
  // values. The cursor compares time and id together: with it at time T and id "m5", "m4" at T is
  // on the older page and "m5" is not.
  auto statement = cursor ? bound(tx, kOlderPage, conversation_id, cursor->created_at, cursor->id, fetch)
                          : bound(tx, kNewestPage, conversation_id, fetch);
  if (!statement) return std::unexpected(std::move(statement.error()));
  MessagePage page;
  auto read = each_row(*statement, [&](const db::Statement& row) {
    page.items.push_back(read_message(row, compaction_prefix));
  });
  if (!read) return std::unexpected(std::move(read.error()));
  const bool older_exist = page.items.size() > size;
  // The extra row is the last one while the order is newest first, so this has to happen before
  // the reversal.
  if (older_exist) page.items.resize(size);
  std::reverse(page.items.begin(), page.items.end());
  // Nothing is lost by leaving early: without messages there are no attachments to look up and no
  // older page to point to.
  if (page.items.empty()) return page;

  // The list of ids is as long as a power of two, its unused places NULL
  // (which matches no row): a page of any size takes one of a few texts
  // from the statement cache instead of a text of its own.
  std::size_t slots = 1;
  while (slots < page.items.size()) slots *= 2;
  // For five messages slots grows 1, 2, 4, 8, so the text has eight question marks, filled below
  // with five ids and three NULLs. Pages of six to eight messages share that text.
  std::string placeholders;
  for (std::size_t i = 0; i < slots; ++i) placeholders += i == 0 ? "?" : ",?";
  auto attachments = sql(tx.prepare(fmt::format("SELECT {} FROM message_attachments WHERE message_id IN ({}) "
                                                "ORDER BY created_at ASC, id ASC",
                                                kAttachmentColumns, placeholders)));
  if (!attachments) return std::unexpected(std::move(attachments.error()));
  for (std::size_t i = 0; i < slots; ++i) {
    // SQLite counts bound places from 1, the page's items count from 0.
    const int index = static_cast<int>(i + 1);
    auto done = sql(i < page.items.size() ? attachments->bind(index, page.items[i].id) : attachments->bind_null(index));
    if (!done) return std::unexpected(std::move(done.error()));
  }
  AttachmentGroups groups;
  if (auto done = group_attachments(*attachments, groups); !done) return std::unexpected(std::move(done.error()));
  // The groups are not needed after this loop, so each list is moved out of the map. A message
  // without a group keeps its empty list.
  for (MessageRecord& message : page.items) {
    if (auto found = groups.find(message.id); found != groups.end()) message.attachments = std::move(found->second);
  }
  // The cursor names the oldest message returned. With messages 1 to 7 and a limit of 3, rows 7,
  // 6, 5, 4 are read, 5 to 7 are returned, and the next page continues below 5.
  if (older_exist) page.next_cursor = MessageCursor{page.items.front().created_at, page.items.front().id};
  return page;
}

std::expected<std::vector<MessageRecord>, std::string> load_conversation_transcript(
    db::Transaction& tx, std::string_view conversation_id, std::string_view compaction_prefix) {
  // All attachments of the conversation are grouped before the messages are read, so each message
  // can be completed as its row arrives instead of costing a query of its own.
  auto attachments = bound(tx,
                           fmt::format("SELECT {} FROM message_attachments WHERE conversation_id = ?1 "
                                       "ORDER BY created_at ASC, rowid ASC",
                                       kAttachmentColumns),
                           conversation_id);
  if (!attachments) return std::unexpected(std::move(attachments.error()));
  AttachmentGroups groups;
  if (auto done = group_attachments(*attachments, groups); !done) return std::unexpected(std::move(done.error()));
  // Unlike the page, this has no limit, includes the messages of hidden agents and settles equal
  // times by rowid rather than by id.
  auto messages = bound(tx,
                        "SELECT id, role, agent_name, content, created_at FROM execution_messages "
                        "WHERE conversation_id = ?1 ORDER BY created_at ASC, rowid ASC",
                        conversation_id);
  if (!messages) return std::unexpected(std::move(messages.error()));
  std::vector<MessageRecord> out;
  auto read = each_row(*messages, [&](const db::Statement& row) {
    MessageRecord message = read_message(row, compaction_prefix);
    if (auto found = groups.find(message.id); found != groups.end()) message.attachments = found->second;
    out.push_back(std::move(message));
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<std::vector<MessageRecord>, std::string> load_history_checking_cutoff(
    db::Transaction& tx, std::string_view conversation_id, const std::optional<std::string>& cutoff_message_id,
    std::string_view compaction_prefix) {
  auto transcript = load_conversation_transcript(tx, conversation_id, compaction_prefix);
  if (!transcript) return transcript;
  // The check must run before the filter below: the cutoff message may itself be of a kind that is
  // dropped, and would then be reported missing though it is stored. Without a cutoff id there is
  // nothing to check.
  if (cutoff_message_id && std::none_of(transcript->begin(), transcript->end(), [&](const MessageRecord& message) {
        return message.id == *cutoff_message_id;
      })) {
    return std::unexpected(std::string(kLegacyCutoffMissing));
  }
  // Tool calls, tool results and tool feedback stay in the history. The cutoff is only checked,
  // not applied: messages before it are returned as well.
  std::erase_if(*transcript, [](const MessageRecord& message) {
    return message.kind == "status" || message.kind == "compact_boundary" || message.kind == "context_compaction";
  });
  return transcript;
}

std::expected<void, std::string> insert_chat_message(db::Transaction& tx, std::string_view conversation_id,
                                                     const std::vector<NewChatMessage>& messages,
                                                     const IdMaker& make_id) {
  for (const NewChatMessage& message : messages) {
    // An id brought by the caller is used as it is, and make_id is called only without one. The
    // attachments below are stored under the same id, which is how the reads above find their
    // message.
    const std::string id = message.id ? *message.id : make_id("msg");
    auto inserted = run(tx,
                        "INSERT INTO execution_messages (id, conversation_id, role, agent_name, content, created_at, "
                        "parent_message_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL)",
                        id, conversation_id, message.role, message.agent_name, message.content, message.created_at);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    for (const records::MessageAttachmentDraft& draft : message.attachments) {
      // The 16 values follow kAttachmentColumns. The conversation and message ids at places 2 and
      // 3 come from this call, the rest from the draft.
      auto attached = run(tx,
                          fmt::format("INSERT INTO message_attachments ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                                      "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
                                      kAttachmentColumns),
                          draft.id, conversation_id, id, draft.source_kind, draft.source_id, draft.source_index,
                          draft.display_name, draft.media_kind, draft.mime_type, draft.size_bytes, draft.sha256,
                          draft.relative_path, draft.reference_url, draft.model_supported, draft.metadata_json,
                          draft.created_at);
      if (!attached) return std::unexpected(std::move(attached.error()));
    }
  }
  return {};
}

std::expected<PlannerMemoryResult, std::string> load_planner_memory(db::Transaction& tx,
                                                                    std::string_view conversation_id) {
  auto row = first_row(tx,
                       "SELECT planner_memory_json, planner_memory_cutoff_message_id FROM conversations WHERE id = ?1",
                       conversation_id);
  if (!row) return std::unexpected(std::move(row.error()));
  // A conversation that does not exist gives the same result as one with neither memory nor
  // cutoff.
  if (!*row) return PlannerMemoryResult{};
  const auto text = (*row)->column_optional_text(0);
  auto cutoff = (*row)->column_optional_text(1);
  // Blank text counts as no memory, but the cutoff is still returned, since the two columns are
  // read independently.
  if (!text || trim_unicode_whitespace(*text).empty()) return PlannerMemoryResult{std::nullopt, std::move(cutoff)};
  auto memory = records::parse_planner_memory(*text);
  // Text that is present but cannot be parsed fails the load instead of passing for a conversation
  // without memory.
  if (!memory) return std::unexpected(std::move(memory.error()));
  return PlannerMemoryResult{std::move(*memory), std::move(cutoff)};
}

// With the flag off, artifacts of every type are returned, not just summaries. The flag only
// switches a fixed piece of SQL text, while the conversation id is bound as a value.
std::expected<std::vector<ConversationArtifactRow>, std::string> load_compaction_summaries(
    db::Transaction& tx, std::string_view conversation_id, bool only_compaction_summaries) {
  return collect(bound(
      tx,
      fmt::format("SELECT id, label, artifact_type, path, created_at, status, metadata_json FROM execution_artifacts "
                  "WHERE conversation_id = ?1{} ORDER BY created_at ASC, rowid ASC",
                  only_compaction_summaries
                      ? " AND artifact_type IN ('compaction_tool_summary', 'compaction_full_context_summary')"
                      : ""),
      conversation_id),
      [](const db::Statement& row) {
        return ConversationArtifactRow{row.column_text(0), row.column_text(1), row.column_text(2),
                                       row.column_text(3), row.column_text(4), row.column_text(5),
                                       row.column_optional_text(6)};
      });
}

std::expected<std::optional<records::CompactionSummaryArtifactMetadata>, std::string>
parse_compaction_summary_metadata(const std::optional<std::string>& metadata) {
  // This is a success holding an empty optional, so callers can tell absent metadata from metadata
  // that fails to parse, which comes back as an error.
  if (!metadata) return std::nullopt;
  auto parsed = json::from_json_text<records::CompactionSummaryArtifactMetadata>(*metadata);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::move(*parsed);
}

}  // namespace morvane::chat
