#pragma once

// The browser's private folder in the temporary folder: its profile and,
// through TMPDIR, Chromium's own temporary folders. A lock held for the
// browser's life tells a live folder from one left by a killed program.

#include <expected>
#include <filesystem>
#include <string>

namespace morvane::platform {

struct BrowserSessionFolder {
  std::filesystem::path path;
  int lock_fd = -1;  // held while the folder is in use
};

// A new 0700 folder under a name nobody could have planted, already locked.
std::expected<BrowserSessionFolder, std::string> create_browser_session_folder();

// Removes the folder, then lets go of its lock.
void remove_browser_session_folder(BrowserSessionFolder& folder);

// Removes this user's browser folders whose program is gone. Returns how many.
int remove_stale_browser_folders();

}  // namespace morvane::platform
