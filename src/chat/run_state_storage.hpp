#pragma once

// The working state of a chat run between its turns: read back at every
// loop iteration, written after every turn and once at its result, with the
// plan, task and approval summary carried into the conversation. Also the
// steer injection between turns and the small reads around a run.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_run_records.hpp"
#include "chat/context_inputs.hpp"
#include "chat/conversation_records.hpp"
#include "chat/run_config_storage.hpp"
#include "chat/transcript_storage.hpp"
#include "db/db_handle.hpp"
#include "records/run_session_state.hpp"
#include "settings/endpoint/model_endpoint_records.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::chat {

inline constexpr const char* kOpLoadModelEndpoint = "chat.run.load_model_endpoint";
inline constexpr const char* kOpLoadSessionState = "chat.run.load_session_state";
inline constexpr const char* kOpPersistTurnState = "chat.persist_run_turn_state";
inline constexpr const char* kOpPersistRunResult = "chat.persist_run_result";
inline constexpr const char* kOpInjectPendingSteers = "chat.inject_pending_steers";
inline constexpr const char* kOpLoadRunConfig = "chat.load_run_config";

// How a run ended by its own result: "completed" or "waiting".
inline constexpr const char* kCreatedWorkspaceFile = "Created workspace file.";

struct ChatRunResult {
  std::string status;
  std::string summary;
  std::string timestamp;
  std::optional<std::string> finished_at;
  std::optional<std::string> state_json;
  std::vector<NewChatMessage> messages;
  std::optional<NewPendingApproval> pending_approval;
};

// What a turn starts from: whether it injects queued messages first (none
// of the run's calls waits and the conversation holds some; a read, so that
// the turns of a conversation nobody steers take no write of their own for
// it) and the state it works on when it does not.
struct IterationStart {
  bool inject_steers = false;
  records::RunSessionState state;
  // The turn's context, read with the state when no steers are injected
  // first; `load_iteration_start` only.
  std::optional<ChatContextInputs> inputs;
};

// Transaction steps.
std::expected<records::RunSessionState, std::string> iteration_state(db::Transaction& tx, std::string_view run_id,
                                                                     std::string_view conversation_id);
std::expected<IterationStart, std::string> iteration_start(db::Transaction& tx, std::string_view run_id,
                                                           std::string_view conversation_id);
std::expected<void, std::string> store_turn_state(db::Transaction& tx, std::string_view conversation_id,
                                                  std::string_view run_id, const records::RunSessionState& state,
                                                  std::string_view summary, std::string_view state_json,
                                                  std::string_view now);
std::expected<void, std::string> store_run_result(db::Transaction& tx, std::string_view run_id,
                                                  std::string_view conversation_id, const ChatRunResult& result,
                                                  const IdMaker& make_id);

// The operations; blocking, correlated by the run id.
std::expected<std::optional<model::ModelEndpointSnapshot>, std::string> load_run_model_endpoint(
    const db::DbHandle& db, const std::string& run_id);
std::expected<records::RunSessionState, std::string> load_run_iteration_state(const db::DbHandle& db,
                                                                             const std::string& run_id,
                                                                             const std::string& conversation_id);
// One read for a turn's start: its steering check, its state and, when no
// steers are to be injected first, its context. Under kOpLoadSessionState,
// which answers for kOpContextInputs too.
std::expected<IterationStart, std::string> load_iteration_start(const db::DbHandle& db, const std::string& run_id,
                                                                const std::string& conversation_id);
std::expected<void, std::string> persist_run_turn_state(const db::DbHandle& db, const std::string& conversation_id,
                                                        const std::string& run_id, records::RunSessionState state,
                                                        const std::string& summary, const std::string& state_json,
                                                        const std::string& now);
// The files the run wrote (its state's pendingWorkspaceAttachments) become
// attachments of its last assistant message, or of a new assistant message
// "Created workspace file." when it has none.
std::expected<void, std::string> attach_workspace_files(ChatRunResult& result, const IdMaker& make_id);
std::expected<void, std::string> persist_run_result(const db::DbHandle& db, const std::string& run_id,
                                                    const std::string& conversation_id, ChatRunResult result);
std::expected<void, std::string> inject_pending_steers(const db::DbHandle& db, const std::string& conversation_id,
                                                       const std::string& run_id, const std::string& now);
std::expected<NormalizedRunConfig, std::string> load_run_config(const db::DbHandle& db, const std::string& run_id);

}  // namespace morvane::chat
