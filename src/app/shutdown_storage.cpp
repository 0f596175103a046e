#include "app/shutdown_storage.hpp"

#include <chrono>

#include "db/kernel_shutdown.hpp"
#include "utils/async/runtime.hpp"

namespace morvane::app {

namespace {

constexpr std::chrono::milliseconds kExitGrace{5000};

}  // namespace

void shutdown_storage(async::Runtime& runtime, const AppState& state) {
  // The supervisor publishes its own "service.shutdown"; nothing to examine.
  (void)runtime.block_on(state.supervisor.shutdown_tasks(kExitGrace));
  // Runs still working end at their next check instead of holding the exit
  // until their model call returns; the next start closes them as interrupted.
  (void)state.services.executions.cancel_all();
  if (state.chat) end_chat_runs(*state.chat, kExitGrace);
  // A failed kernel shutdown is dropped: the process ends either way.
  auto kernel = runtime.submit_blocking([db = state.services.db] { (void)db::shutdown_storage(db); });
  (void)kernel.get();
  // A run still inside a call ends once its writes find the storage closed.
  if (state.chat && state.chat->runs) state.chat->runs->close();
}

}  // namespace morvane::app
