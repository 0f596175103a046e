#pragma once

#include <expected>
#include <string>

namespace morvane::shell {

// GIO (and the libraries under it) lives in a module of the program, loaded
// the first time something is opened, so that a start that opens nothing
// maps none of them.
inline constexpr const char* kDesktopModuleFileName = "libmorvane_desktop.so";
inline constexpr const char* kDesktopModuleEntry = "morvane_desktop_library";

// The desktop calls the opener makes, as the module hands them out.
struct DesktopLibrary {
  // Starts the default application of `uri`, without the variables named in
  // `kept_out` (null-terminated); false with the reason in `error`.
  bool (*launch_default_for_uri)(const char* uri, const char* const* kept_out, std::string* error);
  // Whether the content type guessed for `path` names something that runs.
  bool (*content_type_could_run)(const char* path);
  // The file URI of an absolute path; false when it has none.
  bool (*filename_to_uri)(const char* path, std::string* uri);
};

// The module's table, loaded once and kept; the error says why the module
// could not be loaded, and a later call tries again.
std::expected<const DesktopLibrary*, std::string> desktop_library();

}  // namespace morvane::shell
