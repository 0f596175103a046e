/*
 * Looks a call up by name and starts its command with a share of the common environment, which
 * running calls can keep alive after the dispatcher is gone.
 */
#include "app/dispatcher.hpp"

#include "app/app_state.hpp"

namespace morvane::app {

Dispatcher::Dispatcher(CommandTable table, async::Runtime& runtime, AppHandle app)
    : table_(std::move(table)), env_(std::make_shared<CommandEnv>(runtime, std::move(app))) {}

bool Dispatcher::manage(AppState state) { return env_->manage(std::make_shared<const AppState>(std::move(state))); }

bool Dispatcher::invoke_handler(Invocation& invocation) {
  const CommandEntry* entry = table_.find(invocation.command);
  if (entry == nullptr) return false;
  entry->start(CommandCall{env_, std::move(invocation)});
  return true;
}

void Dispatcher::dispatch(Invocation invocation) {
  if (invoke_handler(invocation)) return;
  // The responder is still here because `invoke_handler` moves the invocation only after finding
  // the name.
  if (invocation.responder) invocation.responder(error_answer(command_not_found_text(invocation.command)));
}

}  // namespace morvane::app
