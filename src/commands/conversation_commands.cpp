/*
 * Registers the commands that create, list, delete and read conversations, together with the paged
 * reads of messages, run traces and step output. Each handler builds a ConversationService from
 * the AppState through service_of at call time and hands it, or just its db, to one chat function.
 * Passing a different service_of at registration changes what all the commands work on without
 * touching the handlers.
 */
#include "commands/conversation_commands.hpp"

#include <cstdint>
#include <optional>

#include "app/app_state.hpp"
#include "app/command_builders.hpp"
#include "chat/step_output.hpp"

namespace morvane::commands {

using app::AppState;
using app::page_arg;
using app::pool_command;
using app::state_arg;

// The default service_of. Designated initializers have to follow the declaration order of the
// members, so reordering ConversationService means reordering these lines as well.
chat::ConversationService conversation_service_of(const AppState& state) {
  return chat::ConversationService{
      .db = state.storage,
      .progress = state.progress,
  };
}

// Each lambda captures its own copy of service_of, because the parameter is gone once registration
// returns while the commands are called later. service_of must not be empty: calling an empty
// std::function throws std::bad_function_call, and that would show only when a command runs.
void register_conversation_commands(app::CommandTable& table, ConversationServiceOf service_of) {
  table.add(pool_command(
      "create_conversation",
      [service_of](std::optional<std::string> title, AppState state) {
        return chat::new_conversation(service_of(state), title, false);
      },
      page_arg<std::optional<std::string>>("title"), state_arg));

  table.add(pool_command(
      "list_conversations", [service_of](AppState state) { return chat::list_conversations(service_of(state)); },
      state_arg));

  table.add(pool_command(
      "delete_conversation",
      [service_of](std::string id, AppState state) { return chat::remove_conversation(service_of(state), id); },
      page_arg<std::string>("id"), state_arg));

  table.add(pool_command(
      "get_conversation_state",
      [service_of](std::string id, AppState state) { return chat::load_conversation_state(service_of(state), id); },
      page_arg<std::string>("id"), state_arg));

  // The default limit replaces only an absent value. With "lastMessages" left out the limit is
  // kDefaultMessageLimit; an explicit 0 is passed on as 0.
  table.add(pool_command(
      "get_conversation_snapshot",
      [service_of](std::string id, std::optional<std::uint32_t> last_messages, AppState state) {
        return chat::load_conversation_snapshot(service_of(state), id,
                                                last_messages.value_or(chat::kDefaultMessageLimit));
      },
      page_arg<std::string>("id"), page_arg<std::optional<std::uint32_t>>("lastMessages"), state_arg));

  table.add(pool_command(
      "get_messages",
      [service_of](std::string id, std::optional<chat::MessageCursor> before, std::optional<std::uint32_t> limit,
                   AppState state) {
        return chat::load_messages_page(service_of(state), id, before, limit.value_or(chat::kDefaultMessageLimit));
      },
      page_arg<std::string>("id"), page_arg<std::optional<chat::MessageCursor>>("before"),
      page_arg<std::optional<std::uint32_t>>("limit"), state_arg));

  table.add(pool_command(
      "get_run_trace",
      [service_of](std::string run_id, std::optional<chat::StepCursor> before, std::optional<std::uint32_t> limit,
                   AppState state) {
        return chat::load_run_trace(service_of(state).db, run_id, std::move(before),
                                    limit.value_or(chat::kDefaultTraceLimit));
      },
      page_arg<std::string>("runId"), page_arg<std::optional<chat::StepCursor>>("before"),
      page_arg<std::optional<std::uint32_t>>("limit"), state_arg));

  // Without an offset the read starts at 0. As with get_run_trace, the chat function takes just
  // the database, so the service's progress member plays no part.
  table.add(pool_command(
      "get_step_output",
      [service_of](std::string step_id, std::optional<std::uint64_t> offset, AppState state) {
        return chat::load_step_output(service_of(state).db, step_id, offset.value_or(0));
      },
      page_arg<std::string>("stepId"), page_arg<std::optional<std::uint64_t>>("offset"), state_arg));
}

}  // namespace morvane::commands
