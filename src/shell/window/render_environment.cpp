#include "shell/window/render_environment.hpp"

#include <optional>
#include <string_view>
#include <system_error>

#include "utils/own_environment.hpp"

namespace morvane::shell {

namespace {

constexpr std::string_view kRenderNodePrefix = "renderD";

// The kernel numbers render nodes from 128 in the order it finds the
// devices; the lowest is the first device, the one the engine itself would
// fall back to.
std::optional<int> render_node_number(const std::string& name) {
  if (!name.starts_with(kRenderNodePrefix) || name.size() == kRenderNodePrefix.size()) return std::nullopt;
  int number = 0;
  for (char c : std::string_view(name).substr(kRenderNodePrefix.size())) {
    if (c < '0' || c > '9' || number > 100000) return std::nullopt;
    number = number * 10 + (c - '0');
  }
  return number;
}

std::filesystem::path first_render_node(const std::filesystem::path& device_folder) {
  std::optional<int> lowest;
  std::error_code error;
  for (std::filesystem::directory_iterator it(device_folder, error), end; !error && it != end; it.increment(error)) {
    auto number = render_node_number(it->path().filename().string());
    if (number && (!lowest || *number < *lowest)) lowest = number;
  }
  // No render node: the engine paints in software and opens no device; the
  // name only spares it asking the GL driver for one.
  return device_folder / (std::string(kRenderNodePrefix) + std::to_string(lowest.value_or(128)));
}

}  // namespace

// The page is painted by the web process into shared memory (the view turns
// hardware acceleration off), so this process never draws with GL. Each
// switch below skips a probe that would otherwise load the whole driver,
// with software GL its code generator too: some 20 MB for nothing.
std::vector<EnvironmentSetting> window_render_environment(const std::filesystem::path& device_folder) {
  return {
      // The toolkit's GL probe when it opens the display.
      {"GDK_GL", "disable"},
      // The engine's check whether GPU buffers can be shared with this
      // process: frames go through shared memory instead.
      {"WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1"},
      // Debian's engine asks the GL driver for its vendor before that check;
      // with shared memory buffers the answer changes nothing.
      {"WEBKIT_FORCE_DMABUF_RENDERER", "1"},
      // The engine asks the GL driver which device the web process should
      // use; naming it spares the question.
      {"WEBKIT_WEB_RENDER_DEVICE_FILE", first_render_node(device_folder).string()},
  };
}

void apply_window_render_environment() {
  for (const auto& [name, value] : window_render_environment("/dev/dri")) set_own_variable(name, value);
}

}  // namespace morvane::shell
