/*
 * Checks how the file access of a tool runtime is copied and narrowed for process nodes. The
 * fixture builds a runtime over an internal data folder and the test's database. The test derives
 * copies through the two node functions, then compares entry lists of copy and source.
 */
#include "orchestrator/turn/tool_runtime.hpp"

#include <gtest/gtest.h>

#include "orchestrator/turn/turn_fixture.hpp"

namespace morvane::orchestrator::testing {
namespace {

class ToolRuntimeTest : public ModelTurnTest {
 protected:
  turn::ToolRuntime runtime() {
    auto context = file_access::ensure_internal_file_folders(folder_ / "data", db());
    EXPECT_TRUE(context) << context.error();
    auto store = workspace::new_message_attachment_service(folder_ / "data", *context);
    EXPECT_TRUE(store) << store.error();
    auto built = turn::build_tool_runtime({}, nullptr, nullptr, {}, *context, *store, nullptr, hub);
    EXPECT_TRUE(built) << built.error();
    return *built;
  }
};

TEST_F(ToolRuntimeTest, NodeCopiesNarrowOnlyTheirOwnFileAccess) {
  const turn::ToolRuntime base = runtime();
  using Mode = file_access::ProcessFileAccessMode;
  const file_access::ProcessFileAccessEntry read_only{"e1", folder_.string(), "folder", Mode::ReadOnly};
  const file_access::ProcessFileAccessEntry full{"e2", folder_.string(), "folder", Mode::Full};

  // The read-only entry goes in twice and the full one once, so a single element must come out:
  // duplicates collapse, and full access needs no read-only entry.
  const turn::ToolRuntime run_copy = turn::node_file_access_context_for_entries(base, {read_only, read_only, full});
  EXPECT_EQ(run_copy.file_access.read_only_entries, std::vector{read_only}) << "once, and full access left out";
  EXPECT_EQ(run_copy.attachments.file_access.read_only_entries, std::vector{read_only});
  EXPECT_TRUE(base.file_access.read_only_entries.empty()) << "the given runtime is unchanged";

  turn::ToolRuntime with_node = run_copy;
  // A node entry is planted by hand so that the call with no list has something to clear.
  with_node.file_access.node_entries = {full};
  auto cleared = turn::node_file_access_context(with_node, std::nullopt);
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_TRUE(cleared->file_access.node_entries.empty()) << "a node without a list keeps no node entries";
  EXPECT_EQ(cleared->file_access.read_only_entries, std::vector{read_only});

  // This folder is never created, so the whole call fails with an error that names it instead of
  // quietly dropping the entry.
  const file_access::ProcessFileAccessEntry missing{"e3", (folder_ / "gone").string(), "folder", Mode::ReadOnly};
  auto refused = turn::node_file_access_context(run_copy, std::vector{missing});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Process folder '" + (folder_ / "gone").string() +
                                 "' is unavailable or uses an unsafe alias. Repair the node selection before running.");
}

}  // namespace
}  // namespace morvane::orchestrator::testing
