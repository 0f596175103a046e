#pragma once

#include "shell/dialog_provider.hpp"

namespace morvane::shell {

// GtkFileChooserNative, shown modally on the GTK main thread; a call from
// any other thread gets nothing chosen rather than a dialog off the loop.
class GtkDialogProvider : public DialogProvider {
 public:
  std::vector<std::string> pick(const DialogRequest& request) override;
};

}  // namespace morvane::shell
