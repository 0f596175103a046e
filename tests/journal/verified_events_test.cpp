/*
 * Checks how journal_prepared_events reuses events it has already read and verified within one
 * process. The tests append rows, read them, then damage, delete or add rows behind the journal's
 * back and read again. Whether the second read succeeds, and with which texts, shows which rows
 * were really fetched. Sequence numbers follow the order of the appends, so the order of calls in
 * each test decides which row a later statement hits.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "journal_fixture.hpp"

namespace morvane::journal {
namespace {

using testing::JournalTest;

// The text is stored in the journal's own content encoding, so that a read can decode it back into
// TextContent.
std::string kept_user_text(std::string_view text) {
  return journal_encode_content(model::Content(model::TextContent{model::ModelMessageRole::User, std::string(text), {}}));
}

// std::get throws if an event holds something other than text, so a turn_end row that slipped into
// the events would fail the test here too.
std::vector<std::string> kept_texts(const PreparedEvents& prepared) {
  std::vector<std::string> out;
  for (const auto& event : prepared.events) out.push_back(std::get<model::TextContent>(event.content).content);
  return out;
}

class KeptEvents : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    // The session has to exist before a test appends to it; the tests themselves go straight to
    // append.
    make_session("conv-1");
  }
};

// Later turns read only the rows added since: a row changed after it was
// checked is not read again in this process, a damaged new row is refused.
TEST_F(KeptEvents, ALaterTurnReadsOnlyTheRowsAddedSince) {
  ASSERT_TRUE(append("conv-1", "m1", "user", kept_user_text("one")).has_value());
  ASSERT_TRUE(append("conv-1", "m2", "user", kept_user_text("two")).has_value());
  auto first = journal_prepared_events(handle(), "conv-1", 1);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(kept_texts(*first), (std::vector<std::string>{"one", "two"}));

  // The trigger goes first because the update rewrites a stored event. '0' cannot be the checksum
  // of the payload, so reading seq 1 again would fail, and the success of the next read proves
  // that the row was not fetched.
  ASSERT_TRUE(exec("DROP TRIGGER agent_event_immutable; UPDATE agent_events SET payload_hash='0' WHERE seq=1"));
  ASSERT_TRUE(append("conv-1", "m3", "user", kept_user_text("three")).has_value());
  ASSERT_TRUE(append("conv-1", "n1", "turn_end", R"({"runId":"r"})").has_value());
  auto second = journal_prepared_events(handle(), "conv-1", 1);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(kept_texts(*second), (std::vector<std::string>{"one", "two", "three"}));
  // The turn_end row is seq 4. It yields no event, yet last_seq counts it, so three texts go with
  // a last_seq of 4.
  EXPECT_EQ(second->last_seq, 4);

  // A later epoch starts further on; what it keeps comes from the same rows.
  auto retained = journal_prepared_events(handle(), "conv-1", 2);
  ASSERT_TRUE(retained.has_value()) << retained.error();
  EXPECT_EQ(kept_texts(*retained), (std::vector<std::string>{"two", "three"}));

  ASSERT_TRUE(append("conv-1", "m4", "user", kept_user_text("four")).has_value());
  // Seq 5 is m4, appended just above and not yet read, so its checksum is still due to be checked.
  // The trigger is already gone from the earlier statement.
  ASSERT_TRUE(exec("UPDATE agent_events SET payload_hash='0' WHERE seq=5"));
  ::testing::internal::CaptureStderr();
  auto damaged = journal_prepared_events(handle(), "conv-1", 2);
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error(), "context.recoverable: journal payload checksum mismatch");
  // The whole of stderr is compared, so the journal must report the damaged row once and print
  // nothing else during this read.
  EXPECT_EQ(diagnostics, "[journal] checksum mismatch: session=conv-1 table=agent_events seq=5 column=payload\n");

  // Rows before what was kept are read and checked again.
  auto earlier = journal_prepared_events(handle(), "conv-1", 1);
  ASSERT_FALSE(earlier.has_value());
  EXPECT_EQ(earlier.error(), "context.recoverable: journal payload checksum mismatch");
}

// A read shares the kept events; what a read holds stays as it was while
// later turns add rows.
TEST_F(KeptEvents, ReadsShareTheKeptEventsAndKeepWhatTheyHold) {
  ASSERT_TRUE(append("conv-1", "m1", "user", kept_user_text("one")).has_value());
  auto first = journal_prepared_events(handle(), "conv-1", 1);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto again = journal_prepared_events(handle(), "conv-1", 1);
  ASSERT_TRUE(again.has_value()) << again.error();
  // Equal data pointers mean that both results look at the same storage; equal contents alone
  // would also pass with a copy.
  EXPECT_EQ(again->events.data(), first->events.data());

  ASSERT_TRUE(append("conv-1", "m2", "user", kept_user_text("two")).has_value());
  // Starting at seq 2 leaves out "one", while first, read from seq 1 before the append, must still
  // show just that text.
  auto held = journal_prepared_events(handle(), "conv-1", 2);
  ASSERT_TRUE(held.has_value()) << held.error();
  EXPECT_EQ(kept_texts(*held), (std::vector<std::string>{"two"}));
  EXPECT_EQ(kept_texts(*first), (std::vector<std::string>{"one"}));

  *first = PreparedEvents{};
  *again = PreparedEvents{};
  // Both earlier results were emptied just above. The next read must still return "one" and "two",
  // so clearing a caller's result may not clear what the journal keeps.
  ASSERT_TRUE(append("conv-1", "m3", "user", kept_user_text("three")).has_value());
  auto later = journal_prepared_events(handle(), "conv-1", 1);
  ASSERT_TRUE(later.has_value()) << later.error();
  EXPECT_EQ(kept_texts(*later), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(kept_texts(*held), (std::vector<std::string>{"two"}));
}

// Another database with a session of the same name is read in full, as is
// a session that lost rows.
TEST_F(KeptEvents, AnotherDatabaseOrAShorterSessionIsReadAgain) {
  ASSERT_TRUE(append("conv-1", "m1", "user", kept_user_text("first file")).has_value());
  ASSERT_TRUE(append("conv-1", "m2", "user", kept_user_text("first file again")).has_value());
  ASSERT_TRUE(journal_prepared_events(handle(), "conv-1", 1).has_value());

  // The process id keeps test processes that run at the same time out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("morvane-kept-events-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  {
    // The inner block ends the life of this handle before the folder is deleted.
    auto other = db::open_database(folder / "other.sqlite");
    ASSERT_TRUE(other.has_value()) << other.error();
    // The rows are written by hand because the fixture's make_session and append take no handle
    // and work on its own database. Session id, event id and sequence number match the first
    // database, so just the text can tell the two apart.
    auto made = db::db_write(*other, "test.journal.write", "test", [](db::Transaction& tx) -> std::expected<void, std::string> {
      if (auto done = tx.run("INSERT INTO agent_sessions(id) VALUES('conv-1')"); !done) return done;
      if (auto done = tx.run("INSERT INTO agent_epochs(session_id,epoch,prefix_json,config_hash,retained_seq,reason) "
                             "VALUES('conv-1',0,'{}','cfg',1,'initial')");
          !done)
        return done;
      auto added = journal_append_event(tx, "conv-1", "m1", "user", kept_user_text("second file"));
      if (!added) return std::unexpected(added.error());
      return {};
    });
    ASSERT_TRUE(made.has_value()) << made.error();
    auto read = journal_prepared_events(*other, "conv-1", 1);
    ASSERT_TRUE(read.has_value()) << read.error();
    // Events kept under the session name alone would give "first file" here.
    EXPECT_EQ(kept_texts(*read), (std::vector<std::string>{"second file"}));
    (void)db::shutdown_storage(*other);
  }
  std::filesystem::remove_all(folder);

  // Setting next_seq back to 2 makes the session end at seq 1, as if the second row had not been
  // written. The events kept so far reach seq 2, beyond that end, so they can no longer be used as
  // they are.
  ASSERT_TRUE(exec("DROP TRIGGER agent_event_immutable; DELETE FROM agent_events WHERE seq=2; "
                   "UPDATE agent_sessions SET next_seq=2 WHERE id='conv-1'"));
  auto shorter = journal_prepared_events(handle(), "conv-1", 1);
  ASSERT_TRUE(shorter.has_value()) << shorter.error();
  EXPECT_EQ(kept_texts(*shorter), (std::vector<std::string>{"first file"}));
}

}  // namespace
}  // namespace morvane::journal
