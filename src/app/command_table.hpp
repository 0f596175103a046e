#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_env.hpp"
#include "app/invocation.hpp"

namespace morvane::app {

// Where a command's body runs: on the blocking pool with a clone of
// `AppState`, as a coroutine on the io threads, or inline on the thread that
// delivered the call.
enum class RunKind { pool, async, sync };

// One accepted call handed to its command, which answers it exactly once.
struct CommandCall {
  std::shared_ptr<const CommandEnv> env;
  Invocation invocation;
};

// One entry of the command table; built with the helpers of
// "app/command_builders.hpp".
struct CommandEntry {
  std::string name;
  RunKind run = RunKind::pool;
  std::function<void(CommandCall)> start;
};

// The commands the front end can call, fixed before the shell starts: each
// area adds its commands in one registration function, and nothing is added
// or removed once the dispatcher holds the table. Names match exactly.
class CommandTable {
 public:
  // A name added twice is a programming error and throws std::logic_error.
  void add(CommandEntry entry);

  const CommandEntry* find(std::string_view name) const;
  std::size_t size() const noexcept { return entries_.size(); }
  std::vector<std::string> names() const;

 private:
  std::map<std::string, CommandEntry, std::less<>> entries_;
};

}  // namespace morvane::app
