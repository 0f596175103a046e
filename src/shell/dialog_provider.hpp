#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace morvane::shell {

enum class DialogKind { open_file, open_files, choose_folder };

// One native dialog: no owner, no starting folder, no preset name.
struct DialogRequest {
  DialogKind kind = DialogKind::open_file;
  std::string title;
  // One named filter on extensions (without the dot), or none.
  std::string filter_name;
  std::vector<std::string> filter_extensions;
  std::vector<std::string> filter_mime_types;
};

// Shows the dialog and waits; the chosen paths as the system gives them
// (raw bytes), empty when nothing was chosen or no dialog could be shown.
class DialogProvider {
 public:
  virtual ~DialogProvider() = default;
  virtual std::vector<std::string> pick(const DialogRequest& request) = 0;
};

// The provider the pickers use; none (nothing chosen) until a window shell
// installs its own.
class DialogSlot {
 public:
  void install(std::shared_ptr<DialogProvider> provider);
  std::vector<std::string> pick(const DialogRequest& request) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<DialogProvider> provider_;
};

}  // namespace morvane::shell
