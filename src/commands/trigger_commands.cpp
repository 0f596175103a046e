/*
 * Registers the commands for triggers, their bindings to processes and their events. Commands that
 * work on a trigger itself run through with_service, which yields one error text when the state
 * holds no trigger service. Binding and event commands use the storage directly and so don't
 * depend on that service. After a binding is stored or deleted, a wake event is published so that
 * dispatching can look again.
 */
#include "commands/trigger_commands.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "app/command_builders.hpp"
#include "app/emit_event.hpp"
#include "records/process/process_inputs.hpp"
#include "triggers/remote_triggers.hpp"
#include "triggers/triggers.hpp"
#include "triggers/trigger_service.hpp"

namespace morvane::commands {

using app::AppHandle;
using app::AppState;
using app::page_arg;
using app::pool_command;
using app::state_arg;

namespace {

// Answer of the commands that go through with_service when there is no trigger service.
inline constexpr const char* kTriggersUnavailable = "The trigger service is not available.";

// Lends the service held by the state; on success the pointer is not null, and it stays owned by
// the state.
std::expected<const triggers::TriggerService*, std::string> service_of(const AppState& state) {
  if (!state.triggers) return std::unexpected(std::string(kTriggersUnavailable));
  return state.triggers.get();
}

// Runs the body on the state's trigger service.
template <class F>
auto with_service(const AppState& state, F&& body) -> decltype(body(std::declval<const triggers::TriggerService&>())) {
  // The function's return type is that of the body, so a body has to return a std::expected with a
  // string error; otherwise the missing-service error below couldn't be returned.
  auto service = service_of(state);
  if (!service) return std::unexpected(std::move(service.error()));
  return body(**service);
}

}  // namespace

// Handlers receive their own copies of the arguments. The bodies given to with_service capture
// them by reference, which holds because the body runs before the handler returns.
void register_trigger_commands(app::CommandTable& table) {
  using Trigger = std::expected<triggers::TriggerRecord, std::string>;
  table.add(pool_command(
      "list_triggers",
      [](AppState state) { return with_service(state, [](const auto& s) { return triggers::list_triggers_op(s); }); },
      state_arg));
  // Takes two steps: load the row, then pass it through store_remote_trigger_credentials, whose
  // result is the answer. A failed load ends the command before the credentials are touched. The
  // inner return type is written out because the two returns have different types.
  table.add(pool_command(
      "get_trigger",
      [](std::string id, AppState state) {
        return with_service(state, [&](const triggers::TriggerService& s) -> Trigger {
          auto loaded = triggers::load_trigger_row(s.db, id);
          if (!loaded) return std::unexpected(std::move(loaded.error()));
          return triggers::store_remote_trigger_credentials(s, std::move(*loaded));
        });
      },
      page_arg<std::string>("id"), state_arg));
  // The input is moved into the service, since the handler has no further use for it.
  table.add(pool_command(
      "save_trigger",
      [](triggers::TriggerSaveInput input, AppState state) {
        return with_service(state, [&](const auto& s) { return triggers::save_trigger_definition(s, std::move(input)); });
      },
      page_arg<triggers::TriggerSaveInput>("input"), state_arg));
  table.add(pool_command(
      "set_trigger_enabled",
      [](triggers::SetTriggerEnabledInput input, AppState state) {
        return with_service(state, [&](const auto& s) { return triggers::set_trigger_enabled_op(s, input); });
      },
      page_arg<triggers::SetTriggerEnabledInput>("input"), state_arg));
  table.add(pool_command(
      "delete_trigger",
      [](std::string id, AppState state) {
        return with_service(state, [&](const auto& s) { return triggers::delete_trigger_op(s, id); });
      },
      page_arg<std::string>("id"), state_arg));
  // Firing by hand needs the app handle as well, from which the emitter to the page is made for
  // this one call.
  table.add(pool_command(
      "test_trigger",
      [](triggers::TestTriggerInput input, AppHandle handle, AppState state) {
        return with_service(state, [&](const auto& s) { return triggers::test_fire_trigger(s, app::frontend_emit(handle), input); });
      },
      page_arg<triggers::TestTriggerInput>("input"), app::app_arg(), state_arg));
  // Works without the trigger service: the binding goes to storage and the wake goes to the event
  // bus.
  table.add(pool_command(
      "bind_trigger_to_process",
      [](records::TriggerBindingSaveInput input, AppState state) -> std::expected<triggers::TriggerBindingRecord, std::string> {
        auto saved = triggers::save_trigger_binding(state.storage, input);
        // A failed save returns here, so no wake is sent for a binding that wasn't stored.
        if (!saved) return saved;
        // Announced once stored: a queued event may now have its binding.
        state.events.publish_app_event(triggers::kDispatchWake, saved->id);
        return saved;
      },
      page_arg<records::TriggerBindingSaveInput>("input"), state_arg));
  table.add(pool_command(
      "unbind_trigger_from_process",
      [](std::string id, AppState state) -> std::expected<void, std::string> {
        // The deletion comes first and its failure is returned at once; the wake that follows
        // carries the id of the binding that is now gone.
        if (auto deleted = triggers::delete_trigger_binding(state.storage, id); !deleted) return deleted;
        state.events.publish_app_event(triggers::kDispatchWake, id);
        return {};
      },
      page_arg<std::string>("id"), state_arg));
  table.add(pool_command(
      "list_trigger_bindings",
      [](std::string trigger_id, AppState state) {
        return triggers::list_trigger_bindings_for_trigger(state.storage, trigger_id);
      },
      page_arg<std::string>("triggerId"), state_arg));
  // Looks at the same bindings from the process side; the command above starts from the trigger.
  table.add(pool_command(
      "list_process_triggers",
      [](std::string process_id, AppState state) {
        return triggers::list_trigger_bindings_for_process(state.storage, process_id);
      },
      page_arg<std::string>("processId"), state_arg));
  // The trigger id is optional here and is passed on as it came, empty or not.
  table.add(pool_command(
      "list_trigger_events",
      [](std::optional<std::string> trigger_id, AppState state) {
        return triggers::list_trigger_event_records(state.storage, trigger_id);
      },
      page_arg<std::optional<std::string>>("triggerId"), state_arg));
  // Hands a remote delivery to the service together with an emitter; accepting or refusing it is
  // decided there, not in this handler.
  table.add(pool_command(
      "handle_remote_trigger",
      [](triggers::RemoteTriggerInput input, AppHandle handle, AppState state) {
        return with_service(state, [&](const auto& s) {
          return triggers::accept_remote_trigger_delivery(s, app::frontend_emit(handle), input);
        });
      },
      page_arg<triggers::RemoteTriggerInput>("input"), app::app_arg(), state_arg));
}

}  // namespace morvane::commands
