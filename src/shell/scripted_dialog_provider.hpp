#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/dialog_provider.hpp"

namespace morvane::shell {

// Answers dialogs from a script file instead of asking a person, so that
// browser tests of the headless shell can pick prepared files and folders.
// Each dialog takes the script's first line and removes it; the line's paths
// are separated by tabs, and an empty line, an empty script or a missing
// file is "nothing chosen".
class ScriptedDialogProvider : public DialogProvider {
 public:
  explicit ScriptedDialogProvider(std::filesystem::path script);
  std::vector<std::string> pick(const DialogRequest& request) override;

 private:
  std::filesystem::path script_;
  std::mutex mutex_;
};

// The scripted provider of a test build started with MORVANE_TEST_DIALOG_SCRIPT
// set to the script's path; otherwise none.
std::shared_ptr<DialogProvider> test_dialog_provider();

}  // namespace morvane::shell
