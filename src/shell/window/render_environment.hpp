#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace morvane::shell {

struct EnvironmentSetting {
  std::string name;
  std::string value;
};

// The toolkit's and web engine's switches that keep the window's own process
// from loading a GL driver. `device_folder` is where the kernel lists render
// nodes (/dev/dri).
std::vector<EnvironmentSetting> window_render_environment(const std::filesystem::path& device_folder);

// Sets those the user has not set, for this process and the web engine's
// processes only; before the toolkit starts and while no other thread runs.
void apply_window_render_environment();

}  // namespace morvane::shell
