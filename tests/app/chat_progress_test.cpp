/*
 * Checks how progress items are built for display, from a whole run's status (emit_run_progress)
 * or from one recorded step (progress_step_kind). Each test walks a table whose rows pair the
 * inputs with the expected item. Times are passed in as text, so results don't depend on a clock.
 * The checks are EXPECTs, so a mismatch in one row doesn't keep the later rows from running.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/chat_runtime/chat_progress.hpp"

namespace morvane::app {
namespace {

TEST(ChatProgressTest, RunLevelItemsTakeTheirKindFromStatusAndTitle) {
  struct Case {
    std::string status;
    std::string title;
    std::optional<std::string> detail;
    std::string kind;
    std::string item_status;
    std::string item_title;
    std::optional<std::string> item_detail;
  };
  // Rows two and three share the status "running", so the title alone decides between "thinking"
  // and "system". The blank-title row covers both fallbacks: "stopped" shows as "running" and the
  // title becomes "Working". Detail is trimmed here, and one of only whitespace becomes no detail.
  const std::vector<Case> cases = {
      {"waiting", "Waiting for approval", std::nullopt, "approval", "waiting", "Waiting for approval", std::nullopt},
      {"running", "Planning next turn", std::nullopt, "thinking", "running", "Planning next turn", std::nullopt},
      {"running", "Executing approved action", std::nullopt, "system", "running", "Executing approved action",
       std::nullopt},
      {"stopped", "   ", std::nullopt, "system", "running", "Working", std::nullopt},
      {"failed", "Run stopped", std::string("  Stopped by user.  "), "system", "failed", "Run stopped",
       std::string("Stopped by user.")},
      {"completed", "Run completed", std::string(" \t "), "system", "completed", "Run completed", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto item = emit_run_progress(c.status, c.title, c.detail, "2026-03-04T05:06:07.089Z");
    EXPECT_EQ(item.kind, c.kind) << c.title;
    EXPECT_EQ(item.status, c.item_status) << c.title;
    EXPECT_EQ(item.title, c.item_title) << c.title;
    EXPECT_EQ(item.detail, c.item_detail) << c.title;
    EXPECT_FALSE(item.actor_label) << c.title;
    // For the blank-title row the id ends in "-stopped" although the item's status is "running".
    EXPECT_EQ(item.id, "progress-2026-03-04T05:06:07.089Z-" + c.status) << "the status as given, not as shown";
    EXPECT_EQ(item.started_at, "2026-03-04T05:06:07.089Z");
  }
}

TEST(ChatProgressTest, StepItemsNameTheirActor) {
  struct Case {
    std::string step_type;
    std::optional<std::string> server;
    std::optional<std::string> tool;
    std::string detail;
    std::string kind;
    std::optional<std::string> actor;
    std::optional<std::string> item_detail;
  };
  // The first two rows differ in tool and detail: "internal.read_skill" counts as "system", while
  // a file read stays "tool_call". The actor is server and tool joined by a dot, or whichever one
  // is present. Unlike run-level detail, " x " keeps its spaces; only blank text is dropped.
  const std::vector<Case> cases = {
      {"tool_call", "system", "internal.read_skill", "", "system", "system.internal.read_skill", std::nullopt},
      {"tool_call", "system", "internal.files.read_file", " x ", "tool_call", "system.internal.files.read_file",
       std::string(" x ")},
      {"tool_call", std::nullopt, "internal.files.read_file", "  ", "tool_call", "internal.files.read_file",
       std::nullopt},
      {"orchestrator", std::nullopt, std::nullopt, "Hello", "thinking", std::nullopt, std::string("Hello")},
      {"approval", "docs", std::nullopt, "", "approval", "docs", std::nullopt},
      {"summary", std::nullopt, std::nullopt, "", "system", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The agent name is set in every row, yet rows without server and tool expect no actor, so it
    // must not leak into the label.
    chat::StepFields step{.agent_name = "orchestrator",
                          .step_type = c.step_type,
                          .status = "done",
                          .started_at = "2026-01-01T00:00:00Z",
                          .title = "A step",
                          .detail = c.detail,
                          .server_name = c.server,
                          .tool_name = c.tool};
    const auto item = progress_step_kind("step-1", step);
    // A step item keeps the id it was given, where a run-level item composes one from time and
    // status.
    EXPECT_EQ(item.id, "step-1");
    EXPECT_EQ(item.kind, c.kind) << c.step_type << " " << c.tool.value_or("-");
    EXPECT_EQ(item.actor_label, c.actor) << c.step_type;
    EXPECT_EQ(item.detail, c.item_detail) << c.step_type;
    EXPECT_EQ(item.status, "running") << "an unknown step status shows as running";
    EXPECT_EQ(item.started_at, "2026-01-01T00:00:00Z");
  }
}

}  // namespace
}  // namespace morvane::app
