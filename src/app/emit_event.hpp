#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"
#include "utils/json/codec.hpp"

namespace morvane::app {

// Sends a record (or any value the JSON codec writes) as a front-end event,
// written in the record's declared member order.
template <class T>
void emit_event(const AppHandle& app, std::string_view event, const T& payload) {
  app.emit_json(event, json::to_json_text(payload));
}

// The handle as the sender of the events of runs that report to the front end.
inline std::function<std::expected<void, std::string>(std::string_view, std::string_view)> frontend_emit(
    const AppHandle& app) {
  return [app](std::string_view event, std::string_view payload) -> std::expected<void, std::string> {
    app.emit_json(event, std::string(payload));
    return {};
  };
}

}  // namespace morvane::app
