#pragma once

// The service through which the page talks to agents in a conversation:
// sending a message, the background run of a chat run, its end, a stop, and
// the user's answers to a pending approval. Every operation blocks: call it
// from the blocking pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "a2a/a2a_runtime.hpp"
#include "app/app_handle.hpp"
#include "app/execution_registry.hpp"
#include "app/run_threads.hpp"
#include "chat/conversation_records.hpp"
#include "chat/run_config_storage.hpp"
#include "chat/run_dispatch.hpp"
#include "connections/internal_tool_service.hpp"
#include "db/db_handle.hpp"
#include "events/progress_publisher.hpp"
#include "orchestrator/orchestrator_run.hpp"
#include "records/command_inputs.hpp"
#include "file_access/file_access_context.hpp"
#include "settings/endpoint/model_endpoint_records.hpp"
#include "settings/settings_repository.hpp"
#include "settings/settings_snapshot.hpp"
#include "skills/skill_service.hpp"
#include "utils/async/cancellation_token.hpp"
#include "workspace/message_attachment_service.hpp"

namespace morvane::orchestrator {
struct RunConfig;
}
namespace morvane::mcp {
class McpRuntime;
}
namespace morvane::orchestrator::turn {
struct ToolRuntime;
}

namespace morvane::app {

inline constexpr std::size_t kMaxMessageContentBytes = 262144;
inline constexpr std::size_t kMaxMessageAttachments = 20;
inline constexpr std::size_t kMaxAttachmentPathBytes = 32768;

inline constexpr const char* kContentTooLong = "Message content cannot exceed 256 KB.";
inline constexpr const char* kContentTooLongForEndpoint =
    "Message is too long for the model endpoint '{}': it can hold at most {} characters.";
inline constexpr const char* kAttachmentImageUnsupported =
    "Attachment '{}' is an image the model endpoint '{}' cannot take: its model has no verified image size and "
    "input token counting is off.";
inline constexpr const char* kAttachmentsTooMany = "Message attachments exceed the allowed count or path size.";
inline constexpr const char* kMessageEmpty = "Message content or attachments are required";
inline constexpr const char* kSettingsLoadFailed = "Failed to load application settings";
inline constexpr const char* kNoEnabledEndpoint = "No enabled model endpoint is configured";
inline constexpr const char* kEndpointNoBaseUrl = "Model endpoint '{}' has no base URL";
inline constexpr const char* kEndpointNoModel = "Model endpoint '{}' has no model";
inline constexpr const char* kEndpointNoApiKey = "Model endpoint '{}' has no API key";
inline constexpr const char* kNoActiveEndpoint = "No active model endpoint is configured.";
inline constexpr const char* kSelectedEndpointMissing = "The selected model endpoint '{}' is missing or disabled.";
inline constexpr const char* kEndpointUninstalled = "The model endpoint '{}' used by this run is no longer installed.";
inline constexpr const char* kEndpointConnectionChanged =
    "The model endpoint '{}' changed its connection since this run started; start a new run.";
inline constexpr const char* kAttachmentCleanupFailed = "{} Attachment cleanup also failed: {}";

inline constexpr const char* kProgressEvent = "agent-progress";
inline constexpr const char* kStoppedProgressDetail = "Stopped by user.";
inline constexpr const char* kRecoverablePrefix = "context.recoverable:";

inline constexpr const char* kNoPendingApproval = "This conversation has no pending approval.";
inline constexpr const char* kPermanentOnlyForFiles = "Permanent approval is only available for file access requests.";
inline constexpr const char* kRevisionFeedbackEmpty = "Revision feedback cannot be empty";

// How a chat run's driver ended.
enum class ChatRunEnd { Stopped, Waiting, Completed };

struct ChatRuntime;
class TriggerServiceCell;

// The settings the send that made a run loaded for it, and the endpoint it
// stored in the run from them: the run starts from these instead of loading
// them again.
struct RunStartSettings {
  settings::SettingsSnapshot snapshot;
  model::ModelEndpointSnapshot endpoint;
};

// Runs one chat run to its end on the calling thread; `settings` may be null
// (the run loads its own).
using ChatRunDriver = std::function<std::expected<ChatRunEnd, std::string>(
    const ChatRuntime& runtime, const AppHandle& app, const chat::ChatRunStart& start,
    const async::CancellationToken& token, const RunStartSettings* settings)>;

// Built once at start-up; copies share every handle.
struct ChatRuntime {
  db::DbHandle db;
  settings::SettingsRepository settings;
  events::ProgressPublisher progress;
  ExecutionRegistry executions;
  // The services of tool calls (with the file access context) and the model
  // service of the runs.
  std::shared_ptr<const orchestrator::turn::ToolRuntime> tools;
  std::shared_ptr<RunThreads> runs;  // none: runs are not started
  ChatRunDriver driver;
  // The tools that reach outside services through the user's connections.
  std::optional<connections::InternalToolService> internal_tools;
  // The application's trigger service, once the state is assembled.
  std::shared_ptr<TriggerServiceCell> triggers;
  // The delegation tools with the application's task supervisor; empty: none.
  orchestrator::DelegationToolDispatch delegation;
  // Told when a process run that a chat run started has ended.
  std::function<void(const std::string& run_id)> process_run_ended;
};

// The runtime with the model service and the chat run driver of this program.
std::expected<std::shared_ptr<const ChatRuntime>, std::string> new_chat_runtime(
    db::DbHandle db, settings::SettingsRepository settings, events::ProgressPublisher progress,
    ExecutionRegistry executions, file_access::FileAccessContext file_access,
    workspace::MessageAttachmentService attachments,
    std::optional<connections::InternalToolService> internal_tools = std::nullopt,
    std::optional<skills::SkillService> skills = std::nullopt,
    std::shared_ptr<const mcp::McpRuntime> mcp_runtime = nullptr,
    std::optional<a2a::A2aRuntime> a2a_runtime = std::nullopt);

// Endpoints.
std::expected<void, std::string> validate_model_endpoint(const settings::SettingsSnapshot& snapshot);

// A message text the run's endpoint can hold: within kMaxMessageContentBytes
// and short enough for the endpoint's budget to compact around.
std::expected<void, std::string> check_message_fits(const settings::SettingsSnapshot& snapshot, std::string_view text);
std::expected<model::ModelEndpointSnapshot, std::string> resolve_run_model_endpoint(
    const settings::SettingsSnapshot& snapshot);
// The settings a run talks to the model with: its pinned endpoint, with the
// key and flags of the installed endpoint of the same id.
std::expected<settings::SettingsSnapshot, std::string> pin_run_endpoint(
    settings::SettingsSnapshot snapshot, const model::ModelEndpointSnapshot& pinned);

// Sending.
std::expected<chat::ConversationView, std::string> prepare_send_dispatch(
    const ChatRuntime& runtime, const AppHandle& app, const std::string& conversation_id, const std::string& content,
    const std::vector<records::MessageAttachmentInput>& attachments,
    const std::optional<orchestrator::RunConfig>& run_config);
// A new run for the message on the endpoint `settings` selects; the caller
// has loaded the settings already.
std::expected<chat::ChatRunStart, std::string> prepare_message_run(const ChatRuntime& runtime,
                                                                   settings::SettingsSnapshot settings,
                                                                   const std::string& conversation_id,
                                                                   const std::string& content,
                                                                   chat::NormalizedRunConfig config);
std::expected<void, std::string> check_run_start(const ChatRuntime& runtime, const AppHandle& app,
                                                 chat::ChatRunStart start);
std::expected<chat::ConversationView, std::string> load_chat_state(const ChatRuntime& runtime,
                                                                   const std::string& conversation_id);

// Ends and follow-ups.
void run_chat_in_background(const ChatRuntime& runtime, const AppHandle& app, const chat::ChatRunStart& start,
                            ExecutionRegistration registration,
                            std::shared_ptr<const RunStartSettings> settings = nullptr);
std::expected<bool, std::string> record_run_failure(const ChatRuntime& runtime, const AppHandle& app,
                                                    const std::string& conversation_id, const std::string& run_id,
                                                    const std::string& error);
std::expected<bool, std::string> spawn_follow_up_run(const ChatRuntime& runtime, const AppHandle& app,
                                                     const std::string& conversation_id,
                                                     const std::optional<std::string>& previous_run_id);
// The orderly end of the program: every run is cancelled; a built-in call
// still working gets up to `grace` to record its own result, then the calls
// left without one are closed as interrupted. New runs are refused; the
// runs' threads are joined by `RunThreads::close` after the storage ends.
void end_chat_runs(const ChatRuntime& runtime, std::chrono::milliseconds grace);
std::expected<chat::ConversationView, std::string> stop_conversation_run(const ChatRuntime& runtime,
                                                                         const AppHandle& app,
                                                                         const std::string& conversation_id);

// Approvals.
std::expected<chat::ConversationView, std::string> approve_pending_capability(
    const ChatRuntime& runtime, const AppHandle& app, const std::string& conversation_id, bool permanent,
    const std::optional<std::string>& decision);
std::expected<chat::ConversationView, std::string> reject_pending_capability(const ChatRuntime& runtime,
                                                                             const AppHandle& app,
                                                                             const std::string& conversation_id);
std::expected<chat::ConversationView, std::string> send_pending_write_back(const ChatRuntime& runtime,
                                                                           const AppHandle& app,
                                                                           const std::string& conversation_id,
                                                                           const std::string& feedback);

}  // namespace morvane::app
