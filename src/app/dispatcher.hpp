#pragma once

#include <memory>

#include "app/app_handle.hpp"
#include "app/command_env.hpp"
#include "app/command_table.hpp"
#include "app/invocation.hpp"

namespace morvane::async {
class Runtime;
}

namespace morvane::app {

struct AppState;

// Routes each front-end call to its command by exact name. It keeps no state
// between calls and never waits for a pool or async command.
class Dispatcher {
 public:
  Dispatcher(CommandTable table, async::Runtime& runtime, AppHandle app);

  // Hands the built state over; false (the value dropped) when one is
  // already managed.
  bool manage(AppState state);
  std::shared_ptr<const AppState> managed_state() const { return env_->state(); }

  // True when the name is a command: the invocation then belongs to it and is
  // answered by it. False leaves the invocation untouched for the shell.
  bool invoke_handler(Invocation& invocation);

  // The shell's side: any other name is answered "Command {} not found".
  void dispatch(Invocation invocation);

  // For a shell that stops: answers every accepted call whose body has not
  // started "task {} was cancelled" at once; those bodies never run. Calls
  // already running go on and answer as usual.
  std::size_t withdraw_unstarted() { return env_->withdraw_unstarted(); }
  // The shell takes no more calls: cancels the commands' closing token.
  void close() { env_->closing().cancel(); }

  const AppHandle& app() const noexcept { return env_->app(); }
  const CommandTable& table() const noexcept { return table_; }

 private:
  CommandTable table_;
  std::shared_ptr<CommandEnv> env_;
};

}  // namespace morvane::app
