/*
 * Replays a drag as a list of named steps and compares what the page would hear. A leave is held
 * back until a later settle step, because the toolkit also sends one just before a drop. The paths
 * arrive as a step of their own, before or after the settle.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/window/drop_events.hpp"

namespace morvane::shell {
namespace {

// Plays the toolkit's calls in order; what the page hears, and when the
// enter's or drop's paths are fetched.
std::vector<std::string> play(const std::vector<std::string>& steps) {
  DragTracker drag;
  std::vector<std::string> heard;
  // Plays the part of an event loop: a settle step does nothing unless a leave asked for one, and
  // then runs once.
  bool settle_scheduled = false;
  for (const auto& step : steps) {
    if (step == "move") {
      heard.push_back(drag.move(1, 2) ? "fetch" : "drag-over");
    } else if (step == "leave") {
      // leave() stands first so that it runs even when a settle is already scheduled; the other
      // way round, || would skip it.
      settle_scheduled = drag.leave() || settle_scheduled;
    } else if (step == "drop") {
      drag.drop(3, 4);
    } else if (step == "paths") {
      if (auto event = drag.paths_arrived()) heard.emplace_back(*event);
    } else if (step == "settle" && settle_scheduled) {
      settle_scheduled = false;
      // After a drop or a move back in, settle_leave returns false and the leave goes unreported.
      if (drag.settle_leave()) heard.push_back("drag-leave");
    }
  }
  return heard;
}

TEST(DragTrackerTest, ALeaveIsReportedOnlyWhenNoDropFollowed) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> heard;
  };
  const std::vector<Case> cases = {
      {"leave without drop", {"move", "paths", "move", "leave", "settle"}, {"fetch", "drag-enter", "drag-over", "drag-leave"}},
      // The toolkit leaves just before it drops; the settle runs after both.
      {"drop, paths after the settle", {"move", "paths", "leave", "drop", "settle", "paths"}, {"fetch", "drag-enter", "drag-drop"}},
      {"drop, paths before the settle", {"move", "paths", "leave", "drop", "paths", "settle"}, {"fetch", "drag-enter", "drag-drop"}},
      {"back in before the settle", {"move", "paths", "leave", "move", "settle"}, {"fetch", "drag-enter", "drag-over"}},
      {"a new drag after a drop", {"move", "paths", "leave", "drop", "paths", "settle", "move", "paths", "leave", "settle"},
       {"fetch", "drag-enter", "drag-drop", "fetch", "drag-enter", "drag-leave"}},
      {"nothing under way", {"leave", "settle", "paths"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(play(c.steps), c.heard) << c.name;
  }
}

TEST(DragTrackerTest, ADropIsReportedWhereItHappened) {
  DragTracker drag;
  drag.move(1, 2);
  drag.drop(30, 40);
  // The drop came before the paths, so the drop is what gets reported, at 30, 40 and not at the
  // move's 1, 2.
  EXPECT_EQ(drag.paths_arrived(), kDragDrop);
  EXPECT_EQ(std::pair(drag.x(), drag.y()), std::pair(30.0, 40.0));
}

}  // namespace
}  // namespace morvane::shell
