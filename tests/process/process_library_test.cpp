/*
 * Checks who may save or publish a process draft, and how a stored draft that cannot be read is
 * reported. Enterprise saves and local saves go through separate operations on the same row, and
 * its lock and manager decide which one is let through.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "file_access/file_access_db_fixture.hpp"
#include "process/process_library.hpp"

namespace morvane::process {
namespace {

// A fully created database in a temporary folder.
using ProcessLibraryTest = file_access::testing::FileAccessDbTest;

// The snapshot is an empty board, since these tests look only at ids, titles and ownership.
records::ProcessDraftUpsert upsert(std::optional<std::string> id, std::string title) {
  return records::ProcessDraftUpsert{.id = std::move(id), .group_id = std::nullopt, .title = std::move(title), .snapshot = {}};
}

TEST_F(ProcessLibraryTest, EnterpriseSaveTakesOverOnlyALockedManagedDraft) {
  // "m" is managed and locked, "l" is an ordinary local process, so each operation meets a row it
  // must refuse.
  exec("INSERT INTO processes (id, title, draft_json, created_at, updated_at, managed_by, managed_resource_id, locked) "
       "VALUES ('m', 'M', '{}', 'x', 'x', 'enterprise', 'res', 1), ('l', 'L', '{}', 'x', 'x', NULL, NULL, 0)");
  EXPECT_EQ(save_enterprise_process_draft_op(db(), upsert(std::nullopt, "T")).error(), "Process draft id is required");
  EXPECT_EQ(save_process_draft_op(db(), upsert("m", "T")).error(), "Enterprise-managed processes cannot be edited locally");
  EXPECT_EQ(publish_process_draft_op(db(), "m").error(), "Enterprise-managed processes cannot be published locally");
  EXPECT_EQ(save_enterprise_process_draft_op(db(), upsert("l", "T")).error(),
            "Enterprise-managed process 'l' could not be updated");

  // Two things happen in this save: the blank title becomes "Untitled process", and the lock is
  // released while the resource id stays.
  auto saved = save_enterprise_process_draft_op(db(), upsert("m", "  "));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->title, "Untitled process");
  EXPECT_EQ(saved->revision, 1u);
  EXPECT_EQ(saved->managed_by, "enterprise_publisher");
  EXPECT_EQ(saved->managed_resource_id, "res");
  EXPECT_FALSE(saved->locked);
  // The save above removed the lock, so the same call now finds no locked draft to take over.
  EXPECT_EQ(save_enterprise_process_draft_op(db(), upsert("m", "T")).error(),
            "Enterprise-managed process 'm' could not be updated");

  // With the lock gone a local save is accepted, and the revision goes from 1 to 2.
  auto local = save_process_draft_op(db(), upsert("m", "Mine"));
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->revision, 2u);
  EXPECT_EQ(save_process_draft_op(db(), upsert("nope", "x")).error(), "Process 'nope' was not found");
}

TEST_F(ProcessLibraryTest, AStoredDraftThatIsNoBoardFailsItsRead) {
  // The draft 7 is valid JSON but no object, so the read fails on its shape and not on its syntax.
  exec("INSERT INTO processes (id, title, draft_json, created_at, updated_at) VALUES ('p', 'P', '7', 'x', 'x')");
  EXPECT_EQ(load_process_draft(db(), "p").error(),
            "Conversion error from type Text at index: 7, invalid type: integer `7`, expected struct "
            "ProcessBoardSnapshot at line 1 column 1");
}

}  // namespace
}  // namespace morvane::process
