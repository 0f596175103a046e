#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::shell {

// Events of files dragged over the window.
inline constexpr std::string_view kDragEnter = "drag-enter";  // {"paths":[...],"position":{"x","y"}}
inline constexpr std::string_view kDragOver = "drag-over";    // {"position":{"x","y"}}
inline constexpr std::string_view kDragDrop = "drag-drop";    // {"paths":[...],"position":{"x","y"}}
inline constexpr std::string_view kDragLeave = "drag-leave";  // null

// The local paths of a "text/uri-list" (file URIs only, comments and other
// schemes skipped), as UTF-8 texts with U+FFFD for undecodable bytes.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

// The payloads above as compact JSON.
std::string drag_payload(const std::vector<std::string>* paths, double x, double y);

// Where a drag of files over the window stands. The toolkit reports a
// leave just before every drop, so a leave is settled only after the events
// at hand have run: it counts when no drop came.
class DragTracker {
 public:
  // The pointer moved over the window; true on the first move of a drag,
  // whose paths are then fetched for "drag-enter".
  bool move(double x, double y);
  // The pointer left, or is about to drop; true when a settle is to be run
  // once the events at hand are done.
  bool leave();
  // The files were dropped; their paths are fetched for "drag-drop".
  void drop(double x, double y);
  // The settle of a leave: true when "drag-leave" is reported now.
  bool settle_leave();
  // Fetched paths arrived: the event they complete ("drag-enter" or
  // "drag-drop"), or nothing when no drag is under way.
  std::optional<std::string_view> paths_arrived();

  double x() const { return x_; }
  double y() const { return y_; }

 private:
  bool entered_ = false;
  bool dropping_ = false;
  bool leave_pending_ = false;
  double x_ = 0;
  double y_ = 0;
};

}  // namespace morvane::shell
