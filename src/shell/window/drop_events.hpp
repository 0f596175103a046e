#pragma once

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

}  // namespace morvane::shell
