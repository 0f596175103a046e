#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/event_emitter.hpp"

namespace morvane::app {

// The application handle the shell lends to command bodies ("app" /
// "appHandle"): today the way to the page's events. Cheap to copy.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<EventEmitter> emitter) : emitter_(std::move(emitter)) {}

  // Sends one event; `payload_json` is a compact JSON value. Dropped when
  // the handle has no shell behind it.
  void emit_json(std::string_view event, std::string payload_json) const {
    if (emitter_) emitter_->emit(event, std::move(payload_json));
  }

  const std::shared_ptr<EventEmitter>& emitter() const noexcept { return emitter_; }

 private:
  std::shared_ptr<EventEmitter> emitter_;
};

}  // namespace morvane::app
