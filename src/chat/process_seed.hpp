#pragma once

// What a process run started from a chat thread begins with, and the note
// the thread keeps of that start.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_run_records.hpp"
#include "chat/transcript_storage.hpp"
#include "db/db_handle.hpp"
#include "records/message_record.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::chat {

inline constexpr const char* kOpGetProcessSeedContext = "chat.get_process_seed_context";
inline constexpr const char* kOpAppendProcessStartedNote = "chat.append_process_started_note";
inline constexpr const char* kProcessStartedNote = "Process started in thread {}.";

struct ProcessSeedContext {
  std::vector<records::MessageRecord> messages;
  std::vector<ConversationArtifactRow> artifacts;
};

// The transcript without status, boundary and compaction notes, and the
// live compaction summaries. A thread without a journal session must still
// hold the cutoff message of its legacy planner memory.
std::expected<ProcessSeedContext, std::string> read_process_seed_context(db::Transaction& tx,
                                                                         std::string_view conversation_id);

// "Process started in thread {label}." as an orchestrator message; a blank
// label names the conversation. An archived thread keeps its updated_at.
std::expected<void, std::string> add_process_started_note(db::Transaction& tx, std::string_view conversation_id,
                                                          std::string_view label, std::string_view now,
                                                          const IdMaker& make_id);

std::expected<ProcessSeedContext, std::string> get_process_seed_context(const db::DbHandle& db,
                                                                        const std::string& conversation_id);
std::expected<void, std::string> append_process_started_note(const db::DbHandle& db,
                                                             const std::string& conversation_id,
                                                             const std::string& label, const std::string& now);

}  // namespace morvane::chat
