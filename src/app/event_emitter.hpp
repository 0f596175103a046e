#pragma once

#include <string>
#include <string_view>

namespace morvane::app {

// Where front-end events go: the window shell posts them to the page, the
// headless shell writes them as lines on standard output. Both may be called
// from any thread.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // `payload_json` is one compact JSON value.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace morvane::app
