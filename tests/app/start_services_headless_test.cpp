/*
 * Seeds a data folder with interrupted runs, asks the program to start its services twice in one
 * process, and stops it before opening the database directly, so the checks read what was stored.
 * Interrupted runs end with a fixed text, while waiting ones keep their state.
 */
#include <gtest/gtest.h>

#include <string>

#include "chat/run_endings.hpp"
#include "headless_program.hpp"
#include "support/interrupted_runs_sql.hpp"

namespace morvane::app {
namespace {

using testing::Database;
using testing::Program;
using testing::TempFolder;

TEST(StartServicesHeadlessTest, RecoversInterruptedRunsOnceAndAnswersNull) {
  TempFolder home;
  const auto data = testing::prepared_data_folder(home, morvane::testing::kInterruptedRunsSql);
  {
    Program program(home);
    auto first = program.ask("start_application_services");
    EXPECT_EQ(first["ok"], true) << program.raw();
    EXPECT_TRUE(first["value"].is_null());
    auto second = program.ask("start_application_services");
    EXPECT_EQ(second["ok"], true) << program.raw();
    EXPECT_TRUE(second["value"].is_null());
    program.stop();
  }
  Database db(data);
  // The ordered subquery fixes the row order inside the joined string. A null summary would make
  // its whole entry null and drop it, so run-w must hold an empty one.
  EXPECT_EQ(db.text("SELECT group_concat(id || '=' || status || '/' || summary, ';') FROM "
                    "(SELECT * FROM execution_runs ORDER BY id)"),
            fmt::format("orun-a=failed/{0};run-a=failed/{0};run-w=waiting/", chat::kInterruptedSummary));
  const std::string finished = db.text("SELECT finished_at FROM execution_runs WHERE id = 'run-a'");
  EXPECT_FALSE(finished.empty());
  // Both failed runs and the conversation c-run carry one identical timestamp, while c-wait is not
  // touched.
  EXPECT_EQ(db.text("SELECT finished_at FROM execution_runs WHERE id = 'orun-a'"), finished);
  EXPECT_EQ(db.text("SELECT updated_at FROM conversations WHERE id = 'c-run'"), finished);
  EXPECT_EQ(db.text("SELECT updated_at FROM conversations WHERE id = 'c-wait'"), "2026-01-01T00:00:00Z");

  // Existing detail is kept and the text follows after a blank line, as in s-run; s-node shows the
  // text alone.
  EXPECT_EQ(db.text("SELECT group_concat(id || '=' || status || '/' || detail, ';') FROM "
                    "(SELECT * FROM execution_steps ORDER BY id)"),
            fmt::format("s-node=failed/{0};s-other=running/;s-run=failed/Opened the file\n\n{0};s-wait=waiting/",
                        chat::kInterruptedStepDetail));
  EXPECT_EQ(db.text("SELECT group_concat(id, ',') FROM execution_pending_approvals"), "approval-w");
  EXPECT_EQ(db.text("SELECT group_concat(id || '=' || status || '/' || summary, ';') FROM "
                    "(SELECT * FROM process_runs ORDER BY id)"),
            "prun=interrupted/Interrupted because the app closed before the run completed.;prun-gate="
            "waiting_manual_gate/");
  EXPECT_EQ(db.text("SELECT status FROM process_node_runs WHERE id = 'pnode'"), "running");
}

}  // namespace
}  // namespace morvane::app
