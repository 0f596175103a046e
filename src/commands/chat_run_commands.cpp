/*
 * Lets the page send a message into a conversation, stop its run and settle a pending capability
 * request. Every handler takes the same path: chat_of looks for the chat runtime in the state, a
 * missing one ends the command with an error text, and otherwise one app function gets the
 * runtime, the app handle and the conversation id and returns the conversation view or an error.
 * The json_record functions describe the JSON form of the run configuration that send_message
 * accepts.
 */
#include "commands/chat_run_commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/chat_runtime/chat_runtime.hpp"
#include "app/command_builders.hpp"
#include "orchestrator/engine/run_filters.hpp"
#include "records/command_inputs.hpp"
#include "utils/json/record.hpp"

namespace morvane::orchestrator {

// The json_record overloads stand in the orchestrator namespace because an argument of type
// json::Of<RunFilterConfig> brings that namespace into argument-dependent lookup, so generic JSON
// code can find them unqualified. Moving them into the commands namespace would break such a
// lookup.
inline auto json_record(json::Of<RunFilterConfig>) {
  return json::record<RunFilterConfig>("RunFilterConfig", json::field(&RunFilterConfig::mode, "mode"),
                                       json::field(&RunFilterConfig::ids, "ids"));
}

inline auto json_record(json::Of<RunConfig>) {
  using R = RunConfig;
  // The keys are camelCase while the members are snake_case, so streaming_enabled travels as
  // "streamingEnabled"; renaming a key changes what the page has to send. The three id lists are
  // marked or_default, the filters and the streaming flag are not.
  return json::record<R>("RunConfig", json::field(&R::mcp_filter, "mcpFilter"),
                         json::field(&R::a2a_filter, "a2aFilter"), json::field(&R::skill_filter, "skillFilter"),
                         json::field(&R::streaming_enabled, "streamingEnabled"),
                         json::field(&R::load_from_start_ids, "loadFromStartIds").or_default(),
                         json::field(&R::auto_allow_write_ids, "autoAllowWriteIds").or_default(),
                         json::field(&R::auto_allow_destructive_ids, "autoAllowDestructiveIds").or_default());
}

}  // namespace morvane::orchestrator

namespace morvane::commands {
namespace {

using app::AppHandle;
using app::AppState;
using app::page_arg;
using app::pool_command;
using app::state_arg;

inline constexpr const char* kChatUnavailable = "The chat runtime is not available.";

// Turns a possibly empty runtime pointer into either a non-null raw pointer or the error text. The
// pointer is borrowed from state.chat, so it must not outlive the object held there; the handlers
// use it only for the one call they make before returning.
std::expected<const app::ChatRuntime*, std::string> chat_of(const AppState& state) {
  if (!state.chat) return std::unexpected(std::string(kChatUnavailable));
  return state.chat.get();
}

}  // namespace

void register_chat_run_commands(app::CommandTable& table) {
  // The trailing return type is needed because the body returns both a std::unexpected and the app
  // function's result; the compiler could not deduce one type from the two.
  table.add(pool_command(
      "send_message",
      [](std::string conversation_id, std::string content,
         std::optional<std::vector<records::MessageAttachmentInput>> attachments,
         std::optional<orchestrator::RunConfig> run_config, AppHandle handle,
         AppState state) -> std::expected<chat::ConversationView, std::string> {
        auto chat = chat_of(state);
        if (!chat) return std::unexpected(std::move(chat.error()));
        // The first star opens the expected and the second the pointer, which chat_of has already
        // checked for null. Attachments left out become an empty list, so the dispatch cannot tell
        // the two cases apart, while run_config stays optional and its absence is passed on.
        return app::prepare_send_dispatch(**chat, handle, conversation_id, content, attachments.value_or(std::vector<records::MessageAttachmentInput>{}),
                                          run_config);
      },
      page_arg<std::string>("conversationId"), page_arg<std::string>("content"),
      page_arg<std::optional<std::vector<records::MessageAttachmentInput>>>("attachments"),
      page_arg<std::optional<orchestrator::RunConfig>>("runConfig"), app::app_arg(), state_arg));

  table.add(pool_command(
      "stop_active_run",
      [](std::string conversation_id, AppHandle handle,
         AppState state) -> std::expected<chat::ConversationView, std::string> {
        auto chat = chat_of(state);
        if (!chat) return std::unexpected(std::move(chat.error()));
        return app::stop_conversation_run(**chat, handle, conversation_id);
      },
      page_arg<std::string>("conversationId"), app::app_arg(), state_arg));

  table.add(pool_command(
      "approve_pending_write",
      [](std::string conversation_id, AppHandle handle,
         AppState state) -> std::expected<chat::ConversationView, std::string> {
        auto chat = chat_of(state);
        if (!chat) return std::unexpected(std::move(chat.error()));
        return app::approve_pending_capability(**chat, handle, conversation_id, false, std::nullopt);
      },
      page_arg<std::string>("conversationId"), app::app_arg(), state_arg));

  // Ends in the same call as approve_pending_write, which fixes the permanent argument to false.
  // With permanent false the two commands therefore do the same; only this one can pass true.
  table.add(pool_command(
      "approve_pending_file_access",
      [](std::string conversation_id, bool permanent, AppHandle handle,
         AppState state) -> std::expected<chat::ConversationView, std::string> {
        auto chat = chat_of(state);
        if (!chat) return std::unexpected(std::move(chat.error()));
        return app::approve_pending_capability(**chat, handle, conversation_id, permanent, std::nullopt);
      },
      page_arg<std::string>("conversationId"), page_arg<bool>("permanent"), app::app_arg(), state_arg));

  table.add(pool_command(
      "reject_pending_write",
      [](std::string conversation_id, AppHandle handle,
         AppState state) -> std::expected<chat::ConversationView, std::string> {
        auto chat = chat_of(state);
        if (!chat) return std::unexpected(std::move(chat.error()));
        return app::reject_pending_capability(**chat, handle, conversation_id);
      },
      page_arg<std::string>("conversationId"), app::app_arg(), state_arg));

  table.add(pool_command(
      "request_pending_write_change",
      [](std::string conversation_id, std::string feedback, AppHandle handle,
         AppState state) -> std::expected<chat::ConversationView, std::string> {
        auto chat = chat_of(state);
        if (!chat) return std::unexpected(std::move(chat.error()));
        return app::send_pending_write_back(**chat, handle, conversation_id, feedback);
      },
      page_arg<std::string>("conversationId"), page_arg<std::string>("feedback"), app::app_arg(), state_arg));
}

}  // namespace morvane::commands
