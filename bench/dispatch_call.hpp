#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "utils/async/spin_wait.hpp"

namespace morvane::bench {

// How long the caller polls for an answer before it sleeps. In the program
// no thread sleeps on an answer (the shells write it from the thread that
// made it); a caller that slept through each call would add its own wake-up,
// tens of microseconds on a busy machine, to every figure taken here.
inline constexpr std::chrono::milliseconds kAnswerPoll{1};

// One command through the dispatcher, waited for; its answer.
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
  reply->answered.wait(kAnswerPoll);
  return std::move(*reply->answer);
}

// One command through the dispatcher, its answer dropped on the thread that
// made it, as the shells drop it once written out there; the answer's text
// when it failed, else nothing.
inline std::optional<std::string> dispatch_call_failure(app::Dispatcher& dispatcher, std::string command,
                                                        nlohmann::json args) {
  struct Reply {
    std::optional<std::string> failure;
    async::HandOffSignal answered;
  };
  auto reply = std::make_shared<Reply>();
  app::Invocation invocation;
  invocation.command = std::move(command);
  invocation.payload = std::move(args);
  invocation.responder = [reply](app::Answer answer) {
    if (!answer.ok) reply->failure = std::move(answer.json);
    reply->answered.post();
  };
  dispatcher.dispatch(std::move(invocation));
  reply->answered.wait(kAnswerPoll);
  return std::move(reply->failure);
}

}  // namespace morvane::bench
