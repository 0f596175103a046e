#pragma once

#include "shell/clipboard_reader.hpp"

namespace morvane::shell {

// The window's clipboard as GTK holds it, read on the toolkit's thread only
// (elsewhere it reads as empty).
class GtkClipboardReader : public ClipboardReader {
 public:
  ClipboardFiles read() override;
};

}  // namespace morvane::shell
