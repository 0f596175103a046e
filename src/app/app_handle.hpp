#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/event_emitter.hpp"
#include "app/exit_request.hpp"

namespace morvane::app {

// The application handle the shell lends to command bodies ("app" /
// "appHandle"): the way to the page's events and to the program's exit.
// Cheap to copy.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<EventEmitter> emitter, std::shared_ptr<ExitRequest> exit = nullptr)
      : emitter_(std::move(emitter)), exit_(std::move(exit)) {}

  // Sends one event; `payload_json` is a compact JSON value. Dropped when
  // the handle has no shell behind it.
  void emit_json(std::string_view event, std::string payload_json) const {
    if (emitter_) emitter_->emit(event, std::move(payload_json));
  }

  // Asks the shell to end in order and the process to exit with `code`;
  // returns at once. Nothing happens without a shell behind the handle.
  void exit(int code) const {
    if (exit_) exit_->request(code);
  }

  const std::shared_ptr<EventEmitter>& emitter() const noexcept { return emitter_; }

 private:
  std::shared_ptr<EventEmitter> emitter_;
  std::shared_ptr<ExitRequest> exit_;
};

}  // namespace morvane::app
