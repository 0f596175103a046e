#pragma once

#include <future>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"

namespace morvane::bench {

// One command through the dispatcher, waited for; its answer.
inline app::Answer dispatch_call(app::Dispatcher& dispatcher, std::string command, nlohmann::json args) {
  auto answered = std::make_shared<std::promise<app::Answer>>();
  auto future = answered->get_future();
  app::Invocation invocation;
  invocation.command = std::move(command);
  invocation.payload = std::move(args);
  invocation.responder = [answered](app::Answer answer) { answered->set_value(std::move(answer)); };
  dispatcher.dispatch(std::move(invocation));
  return future.get();
}

}  // namespace morvane::bench
