#pragma once

#include <expected>
#include <functional>
#include <string>

#include "app/command_table.hpp"
#include "chat/conversation_service.hpp"

namespace morvane::app {
struct AppState;
}

namespace morvane::commands {

using ConversationServiceOf = std::function<chat::ConversationService(const app::AppState&)>;

// The conversation calls of the application state.
chat::ConversationService conversation_service_of(const app::AppState& state);

// Adds create_conversation, list_conversations, delete_conversation,
// get_conversation_state, get_conversation_snapshot, get_messages,
// get_run_trace and get_step_output; each runs on the blocking pool.
void register_conversation_commands(app::CommandTable& table,
                                    ConversationServiceOf service_of = conversation_service_of);

}  // namespace morvane::commands
