#pragma once

// What the window's clipboard holds that a paste attaches as files: the
// local paths of a "text/uri-list", or the bytes of an "image/png".

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace morvane::shell {

struct ClipboardFiles {
  std::vector<std::string> paths;  // UTF-8 texts, as a drop hands them on
  std::string png;                 // empty when there is no image
};

class ClipboardReader {
 public:
  virtual ~ClipboardReader() = default;
  virtual ClipboardFiles read() = 0;
};

// The reader "read_clipboard_files" uses; none (an empty clipboard) until a
// window shell installs its own.
class ClipboardSlot {
 public:
  void install(std::shared_ptr<ClipboardReader> reader);
  ClipboardFiles read() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ClipboardReader> reader_;
};

}  // namespace morvane::shell
