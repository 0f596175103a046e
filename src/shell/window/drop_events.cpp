/*
 * Reads dropped file lists, writes drag payloads and tracks the state of a drag. The tracker's
 * three flags decide whether arriving paths mean an enter or a drop, and whether a leave is
 * reported.
 */
#include "shell/window/drop_events.hpp"

#include <glib.h>

#include <nlohmann/json.hpp>

#include "utils/utf8.hpp"

namespace morvane::shell {

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start < uri_list.size()) {
    auto end = uri_list.find('\n', start);
    if (end == std::string_view::npos) end = uri_list.size();
    std::string line(uri_list.substr(start, end - start));
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    gchar* filename = g_filename_from_uri(line.c_str(), nullptr, nullptr);
    if (filename == nullptr) continue;
    paths.push_back(decode_utf8_lossy(filename));
    g_free(filename);
  }
  return paths;
}

std::string drag_payload(const std::vector<std::string>* paths, double x, double y) {
  nlohmann::json payload = nlohmann::json::object();
  if (paths != nullptr) payload["paths"] = *paths;
  payload["position"] = {{"x", x}, {"y", y}};
  return payload.dump();
}

bool DragTracker::move(double x, double y) {
  // A further move shows that the drag goes on, so a leave still waiting is cancelled.
  leave_pending_ = false;
  x_ = x;
  y_ = y;
  if (entered_) return false;
  entered_ = true;
  // A drop whose paths never came does not hold over to a new drag.
  dropping_ = false;
  return true;
}

bool DragTracker::leave() {
  if (!entered_) return false;
  leave_pending_ = true;
  return true;
}

void DragTracker::drop(double x, double y) {
  dropping_ = true;
  x_ = x;
  y_ = y;
}

bool DragTracker::settle_leave() {
  // For a drop the calls run leave(), drop(), settle_leave(), paths_arrived(): the settle answers
  // false here, and the arriving paths then end the drag.
  if (!leave_pending_ || dropping_) return false;
  leave_pending_ = false;
  entered_ = false;
  return true;
}

std::optional<std::string_view> DragTracker::paths_arrived() {
  if (dropping_) {
    dropping_ = false;
    entered_ = false;
    leave_pending_ = false;
    return kDragDrop;
  }
  if (entered_) return kDragEnter;
  return std::nullopt;
}

}  // namespace morvane::shell
