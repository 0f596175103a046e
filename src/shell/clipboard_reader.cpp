/*
 * Lets a window shell swap the clipboard reader while others read.
 */
#include "shell/clipboard_reader.hpp"

namespace morvane::shell {

void ClipboardSlot::install(std::shared_ptr<ClipboardReader> reader) {
  std::lock_guard lock(mutex_);
  reader_ = std::move(reader);
}

ClipboardFiles ClipboardSlot::read() const {
  std::shared_ptr<ClipboardReader> reader;
  {
    std::lock_guard lock(mutex_);
    // The copy keeps the reader alive after unlocking, so a slow read does not block `install`.
    reader = reader_;
  }
  if (!reader) return {};
  return reader->read();
}

}  // namespace morvane::shell
