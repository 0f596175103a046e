#pragma once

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

}  // namespace morvane::app
