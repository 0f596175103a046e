/*
 * Checks the environment settings chosen for the window's renderer from the names in a device
 * folder. Each case fills a temporary folder, asks for the settings and compares the whole set, so
 * an added or missing variable fails too.
 */
#include "shell/window/render_environment.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

namespace morvane::shell {
namespace {

namespace fs = std::filesystem;

// Holds plain files instead of devices, so a choice made here can rest only on their names. The
// process id and a counter keep the folders of different runs and cases apart.
class DeviceFolder {
 public:
  DeviceFolder() {
    path_ = fs::temp_directory_path() / ("morvane-dri-" + std::to_string(::getpid()) + "-" + std::to_string(next_++));
    fs::create_directories(path_);
  }
  ~DeviceFolder() { fs::remove_all(path_); }
  void add(const std::string& name) { std::ofstream(path_ / name).put('\n'); }
  const fs::path& path() const { return path_; }

 private:
  static inline int next_ = 0;
  fs::path path_;
};

std::map<std::string, std::string> as_map(const std::vector<EnvironmentSetting>& settings) {
  std::map<std::string, std::string> map;
  // emplace returns false for a name already present, so a setting listed twice fails here instead
  // of vanishing in the map.
  for (const auto& [name, value] : settings) EXPECT_TRUE(map.emplace(name, value).second) << name << " twice";
  return map;
}

TEST(WindowRenderEnvironment, EveryGlProbeIsSwitchedOffAndTheFirstRenderNodeNamed) {
  struct Case {
    std::vector<std::string> entries;
    std::string device;
  };
  // A name counts only if digits alone follow renderD: renderD129x, renderDx and renderD are
  // passed over, which leaves renderD130 although 129 is lower.
  const Case cases[] = {
      // The lowest number, not the first listed or sorted by name.
      {{"card0", "card1", "renderD129", "renderD1280", "renderD128"}, "renderD128"},
      {{"renderD130", "renderD129x", "renderDx", "renderD"}, "renderD130"},
      // None (a machine without a GPU): the first node's name, never asked of the driver.
      {{"card0"}, "renderD128"},
  };
  for (const auto& [entries, device] : cases) {
    DeviceFolder folder;
    for (const auto& entry : entries) folder.add(entry);
    const auto settings = as_map(window_render_environment(folder.path()));
    EXPECT_EQ(settings, (std::map<std::string, std::string>{
                            {"GDK_GL", "disable"},
                            {"WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1"},
                            {"WEBKIT_FORCE_DMABUF_RENDERER", "1"},
                            {"WEBKIT_WEB_RENDER_DEVICE_FILE", (folder.path() / device).string()},
                        }));
  }
  // A folder that cannot be read is no error.
  const auto settings = as_map(window_render_environment("/nonexistent/dri"));
  EXPECT_EQ(settings.at("WEBKIT_WEB_RENDER_DEVICE_FILE"), "/nonexistent/dri/renderD128");
}

}  // namespace
}  // namespace morvane::shell
