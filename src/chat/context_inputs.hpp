#pragma once

// What the next model turn of a chat run knows of its conversation: the
// transcript, the artifacts carrying earlier work, and for a conversation the
// run journal does not keep yet, its legacy planner memory, checked against
// the sources it was taken from before anything is handed on.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_run_records.hpp"
#include "db/db_handle.hpp"
#include "records/message_record.hpp"
#include "records/planner_memory.hpp"
#include "records/reattached_context_block.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::chat {

inline constexpr const char* kOpContextInputs = "chat.context.inputs";
inline constexpr const char* kInvalidLegacySource = "context.recoverable: invalid legacy source: {}";
inline constexpr const char* kLegacyArchiveMissing = "context.recoverable: legacy archive {} is missing";
inline constexpr const char* kLegacySourceMissing = "context.recoverable: legacy source {} is missing";
inline constexpr const char* kLegacySourceInvalid = "context.recoverable: legacy source {} failed provenance validation";
// A history source whose message is not a text (missing or not JSON text).
inline constexpr const char* kLegacySourceNotText = "context.recoverable: legacy source message is not text";
inline constexpr const char* kStoredAttachmentsNote =
    "{}\n\n[Stored attachments; retrieve before relying on their contents]\n{}";

// The catalog of the iteration travels beside these, unchanged.
struct ChatContextInputs {
  std::vector<records::ReattachedContextBlock> reattached_context_blocks;
  std::vector<records::MessageRecord> messages;
  std::vector<ConversationArtifactRow> artifacts;
  std::optional<records::PlannerMemory> planner_memory;

  friend bool operator==(const ChatContextInputs&, const ChatContextInputs&) = default;
};

// The summaries that stand for earlier context: the newest full-context
// summary replaces every tool summary; else the newest of each tool source.
std::vector<ConversationArtifactRow> choose_context_artifacts(std::vector<ConversationArtifactRow> rows);

std::expected<ChatContextInputs, std::string> read_context_inputs(db::Transaction& tx,
                                                                  std::string_view conversation_id);

// Correlated by the run id.
std::expected<ChatContextInputs, std::string> load_context_inputs(const db::DbHandle& db,
                                                                  const std::string& conversation_id,
                                                                  const std::string& run_id);

}  // namespace morvane::chat
