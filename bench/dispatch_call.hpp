#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "utils/async/spin_wait.hpp"

namespace morvane::bench {

// One command through the dispatcher, waited for; its answer. The caller
// waits as the program's own hand-offs do, polling briefly before it sleeps,
// so that the figure is the dispatcher's and not the wake-up of a sleeper.
inline app::Answer dispatch_call(app::Dispatcher& dispatcher, std::string command, nlohmann::json args) {
  struct Reply {
    std::optional<app::Answer> answer;
    async::HandOffSignal answered;
  };
  auto reply = std::make_shared<Reply>();
  app::Invocation invocation;
  invocation.command = std::move(command);
  invocation.payload = std::move(args);
  invocation.responder = [reply](app::Answer answer) {
    reply->answer.emplace(std::move(answer));
    reply->answered.post();
  };
  dispatcher.dispatch(std::move(invocation));
  reply->answered.wait();
  return std::move(*reply->answer);
}

}  // namespace morvane::bench
