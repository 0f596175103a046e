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
// tens of microseconds on a busy machine, to every figure taken here. It
// yields between polls from the first, as a shell's thread, which never
// waits for an answer, leaves its core at once: a body that was put on the
// caller's core runs without waiting for a busy spell to end.
inline constexpr std::chrono::milliseconds kAnswerPoll{1};

// One command through the dispatcher, waited for: `take` gets its answer on
// the thread that made it.
template <class Take>
void dispatch_and_wait(app::Dispatcher& dispatcher, std::string command, nlohmann::json args, Take take) {
  auto answered = std::make_shared<async::HandOffSignal>();
  app::Invocation invocation;
  invocation.command = std::move(command);
  invocation.payload = std::move(args);
  invocation.responder = [answered, take = std::move(take)](app::Answer answer) mutable {
    take(std::move(answer));
    answered->post();
  };
  dispatcher.dispatch(std::move(invocation));
  answered->wait(kAnswerPoll, [](std::chrono::nanoseconds) { return false; }, std::chrono::nanoseconds::zero());
}

// One command through the dispatcher, waited for; its answer.
inline app::Answer dispatch_call(app::Dispatcher& dispatcher, std::string command, nlohmann::json args) {
  std::optional<app::Answer> answer;
  dispatch_and_wait(dispatcher, std::move(command), std::move(args),
                    [&answer](app::Answer given) { answer.emplace(std::move(given)); });
  return std::move(*answer);
}

// One command through the dispatcher, its answer dropped on the thread that
// made it, as the shells drop it once written out there; the answer's text
// when it failed, else nothing.
inline std::optional<std::string> dispatch_call_failure(app::Dispatcher& dispatcher, std::string command,
                                                        nlohmann::json args) {
  std::optional<std::string> failure;
  dispatch_and_wait(dispatcher, std::move(command), std::move(args), [&failure](app::Answer given) {
    if (!given.ok) failure = std::move(given.json);
  });
  return failure;
}

}  // namespace morvane::bench
