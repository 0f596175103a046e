#pragma once

// Drives one chat run from its stored state to its end: the run's pinned
// endpoint, steers injected between tool-call batches, the catalog and
// context rebuilt for every turn, the engine's iteration, the turn's
// progress step and the state stored after every turn.

#include "app/chat_runtime/chat_runtime.hpp"

namespace morvane::app {

std::expected<ChatRunEnd, std::string> run_chat_turn_loop(const ChatRuntime& runtime, const AppHandle& app,
                                                          const chat::ChatRunStart& start,
                                                          const async::CancellationToken& token,
                                                          const RunStartSettings* settings);

}  // namespace morvane::app
