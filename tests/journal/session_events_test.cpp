/*
 * Checks the journal at its lowest level: appending events, loading a session, replaying,
 * exporting and running operations in a transaction. The fixture makes one session, conv-1, and
 * the tests append to it, then compare the stored rows with what the journal functions return.
 * Identity, sequence counter and checksum are the shared ground: a repeated event gets its old
 * number back, and altered text is refused on reading. To simulate damage, the tests first drop
 * the triggers that forbid updates, then change rows directly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "journal_fixture.hpp"

namespace morvane::journal {
namespace {

using testing::JournalTest;
using testing::kPngBase64;
using testing::kPngDigest;

// Builds the encoded payload of a user message. Each media string is moved into the content, which
// is why the list is taken by value.
std::string user_text(std::string_view text, std::vector<std::string> media = {}) {
  model::TextContent content{model::ModelMessageRole::User, std::string(text), {}};
  for (auto& m : media) content.media.push_back({std::move(m)});
  return journal_encode_content(model::Content(content));
}

class JournalEvents : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    make_session("conv-1");
  }
};

TEST_F(JournalEvents, AppendIsIdempotentByIdentityAndEveryHashCoversItsStoredPayload) {
  const std::string payload = user_text("hello");
  auto first = append("conv-1", "msg-1", "user", payload);
  auto again = append("conv-1", "msg-1", "user", payload);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(*again, 1);
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events"), 1);
  // One past the only event: the repeated append took no number from the counter.
  EXPECT_EQ(query_int("SELECT next_seq FROM agent_sessions WHERE id='conv-1'"), 2);

  // Other content, or the same content under another kind, under a taken identity.
  for (const auto& [kind, body] : {std::pair<std::string, std::string>{"user", user_text("other")},
                                   std::pair<std::string, std::string>{"environment", payload}}) {
    auto taken = append("conv-1", "msg-1", kind, body);
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), "context.recoverable: event identity already belongs to different immutable content");
  }
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events"), 1);

  // Kinds not parsed are stored byte for byte; message kinds must decode.
  ASSERT_TRUE(append("conv-1", "start:c1", "tool_start", "not json {").has_value());
  // The same text was accepted as a tool_start just above. A user event goes back to the model as
  // a message, so it has to decode before it is stored.
  auto bad = append("conv-1", "msg-2", "user", "not json {");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("context.recoverable: invalid journal data: ")) << bad.error();
  ASSERT_TRUE(append("conv-1", "raw:c1", "tool_outcome", R"({"toolId":"t","ok":true,"callId":"c1"})").has_value());

  EXPECT_EQ(query_text("SELECT payload FROM agent_events WHERE source_id='start:c1'"), "not json {");
  // An outcome is parsed and written anew: the keys come out in sorted order, and the missing
  // "output" is filled in as null. What is stored can therefore differ from what was passed in.
  EXPECT_EQ(query_text("SELECT payload FROM agent_events WHERE source_id='raw:c1'"),
            R"({"callId":"c1","ok":true,"output":null,"toolId":"t"})");
  auto hashes = read([](db::Transaction& tx) -> std::expected<int, std::string> {
    auto stmt = tx.prepare("SELECT payload,payload_hash FROM agent_events");
    int checked = 0;
    while (*stmt->step()) {
      // Hashes the text as stored, not as given, so the rewritten outcome is covered as well as
      // the texts kept byte for byte.
      EXPECT_EQ(journal_event_hash(stmt->column_text(0)), stmt->column_text(1));
      ++checked;
    }
    return checked;
  });
  // The three are msg-1, start:c1 and raw:c1. Without this count the loop would also pass on an
  // empty table.
  EXPECT_EQ(hashes.value_or(0), 3);
  // The last sequence equals the number of events, so the refused appends left no gap.
  auto last = read([](db::Transaction& tx) { return journal_last_seq(tx, "conv-1"); });
  EXPECT_EQ(last.value_or(-1), 3);
}

// A seeded worker's counter starts past 1; sequences follow the stored counter,
// which stays exact for the change check and the export.
TEST_F(JournalEvents, SequencesFollowTheStoredCounterAndAnUnknownSessionIsRefused) {
  // Sets the counter ahead by hand, which makes numbering from the counter differ from numbering
  // by row count.
  ASSERT_TRUE(write([](db::Transaction& tx) { return tx.run("UPDATE agent_sessions SET next_seq=40 WHERE id='conv-1'"); })
                  .has_value());
  auto first = append("conv-1", "msg-1", "user", user_text("one"));
  auto second = append("conv-1", "msg-2", "user", user_text("two"));
  auto repeat = append("conv-1", "msg-1", "user", user_text("one"));
  EXPECT_EQ(first.value_or(-1), 40);
  EXPECT_EQ(second.value_or(-1), 41);
  // A repeat answers with the number the event got first, not with the current counter; the
  // counter moved by two for two new events, from 40 to 42.
  EXPECT_EQ(repeat.value_or(-1), 40);
  EXPECT_EQ(query_int("SELECT next_seq FROM agent_sessions WHERE id='conv-1'"), 42);

  auto orphan = append("nobody", "msg-1", "user", user_text("one"));
  EXPECT_FALSE(orphan.has_value());
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events WHERE session_id='nobody'"), 0);
}

TEST_F(JournalEvents, ImageAttachmentLeavesOnlyPayloadReferences) {
  const std::string data_url = "data:image/png;base64," + std::string(kPngBase64);
  const std::string reference = "agent-payload:" + std::string(kPngDigest);
  // The picture enters as a data URL here and as a bare base64 field in the snapshot below, so
  // both ways into the payload table are covered.
  const std::string input = user_text("look", {data_url});
  ASSERT_TRUE(append("conv-1", "msg-1", "user", input).has_value());
  // The same input normalises to the same stored text: still one event.
  EXPECT_EQ(append("conv-1", "msg-1", "user", input).value_or(-1), 1);

  // The snapshot is JSON text inside a message that is itself stored as JSON. This is why its
  // quotes appear escaped in the stored payload and in the searches below.
  nlohmann::json snapshot = {{"name", "a.png"}, {"mimeType", "image/png"}, {"base64", kPngBase64}, {"size", 12}};
  ASSERT_TRUE(append("conv-1", "attachment:m1:0", "attachment_snapshot", user_text(snapshot.dump())).has_value());

  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events WHERE payload LIKE '%data:image%'"), 0);
  const std::string stored = query_text("SELECT payload FROM agent_events WHERE kind='attachment_snapshot'");
  EXPECT_NE(stored.find("\\\"payloadRef\\\":\\\"" + reference + "\\\""), std::string::npos) << stored;
  // The field name goes together with its data; only the reference and the descriptive fields
  // remain.
  EXPECT_EQ(stored.find("base64"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\\\"name\\\":\\\"a.png\\\""), std::string::npos) << stored;
  // Both events hold the same picture, and it is stored once, under its digest.
  EXPECT_EQ(query_text("SELECT group_concat(digest) FROM agent_payloads"), kPngDigest);

  // A snapshot that already holds its reference is stored as given.
  const std::string held = user_text(nlohmann::json{{"payloadRef", reference}, {"name", "b.png"}}.dump());
  // Appending must not touch a snapshot without inline data, so the stored text is compared as a
  // whole.
  ASSERT_TRUE(append("conv-1", "attachment:m1:1", "attachment_snapshot", held).has_value());
  EXPECT_EQ(query_text("SELECT payload FROM agent_events WHERE source_id='attachment:m1:1'"), held);

  // Replay gives the data URL back.
  auto replayed = read([](db::Transaction& tx) { return journal_replay_events(tx, "conv-1", 1); });
  ASSERT_TRUE(replayed.has_value()) << replayed.error();
  // Three events are stored but one comes back: the attachment snapshots are not part of the
  // replayed messages.
  ASSERT_EQ(replayed->size(), 1u);
  const auto& text = std::get<model::TextContent>((*replayed)[0].content);
  ASSERT_EQ(text.media.size(), 1u);
  EXPECT_EQ(text.media[0].data_url, data_url);
  EXPECT_EQ((*replayed)[0].media_count, 1u);
}

TEST_F(JournalEvents, InlineMediaThatIsNoDataUrlIsRefused) {
  // Three ways to miss the accepted form: a remote address, a data URL without base64, and plain
  // text.
  for (const std::string media : {"https://example.invalid/a.png", "data:image/png,abc", "abc"}) {
    // Each value gets its own identity, so a refusal cannot come from an identity that is already
    // taken.
    auto refused = append("conv-1", "msg-" + media, "user", user_text("x", {media}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "context.recoverable: media must be snapshotted before admission");
  }
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events"), 0);
}

TEST_F(JournalEvents, HistoryIsImmutable) {
  // SQLite fires these triggers per updated row, so each table needs a row. The event brings a
  // payload through its picture, and the session comes with an epoch.
  ASSERT_TRUE(append("conv-1", "msg-1", "user", user_text("x", {"data:image/png;base64," + std::string(kPngBase64)}))
                  .has_value());
  // Setting a column to itself changes no value, which shows that the update as such is refused.
  const std::pair<std::string, std::string> cases[] = {
      {"UPDATE agent_events SET kind=kind", "Agent history is immutable"},
      {"UPDATE agent_epochs SET reason=reason", "Context epochs are immutable"},
      {"UPDATE agent_payloads SET mime_type=mime_type", "Agent payloads are immutable"},
  };
  for (const auto& [sql, text] : cases) {
    auto refused = exec(sql);
    ASSERT_FALSE(refused.has_value()) << sql;
    // Looks for the trigger's text anywhere in the error, since the database layer may add words
    // of its own.
    EXPECT_NE(refused.error().find(text), std::string::npos) << refused.error();
  }
}

TEST_F(JournalEvents, LoadingFollowsPurgeEpochAndPinnedRequest) {
  auto missing = read([](db::Transaction& tx) { return journal_load_session(tx, "nobody"); });
  ASSERT_TRUE(missing.has_value()) << missing.error();
  // An unknown session is an empty value and not an error, unlike the purged one at the end.
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(append("conv-1", "msg-1", "user", user_text("first request")).has_value());
  ASSERT_TRUE(append("conv-1", "msg-2", "environment", user_text("note")).has_value());
  auto loaded = read([](db::Transaction& tx) { return journal_load_session(tx, "conv-1"); });
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->retained_seq, 1);
  EXPECT_FALSE((*loaded)->pinned_request.has_value());  // seq equal to retained_seq

  // Epoch 1 keeps events from sequence 2 on, so the only user message, at sequence 1, falls out of
  // the live history. It is then carried as the pinned request, so the model still knows what was
  // asked. The event at sequence 2 is an environment note and does not count as a request.
  ASSERT_TRUE(exec("INSERT INTO agent_epochs(session_id,epoch,prefix_json,config_hash,checkpoint,retained_seq,reason,"
                   "previous_epoch) SELECT session_id,1,prefix_json,'cfg2','summary',2,'budget',0 FROM agent_epochs "
                   "WHERE session_id='conv-1'; UPDATE agent_sessions SET epoch=1 WHERE id='conv-1'")
                  .has_value());
  loaded = read([](db::Transaction& tx) { return journal_load_session(tx, "conv-1"); });
  ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << loaded.error();
  EXPECT_EQ((*loaded)->config_hash, "cfg2");
  EXPECT_EQ((*loaded)->checkpoint, "summary");
  EXPECT_EQ((*loaded)->pinned_request, "first request");

  // A later user message replaces the pin while the epoch has exposed no
  // request; once one was built with the pin, the pin stays for the epoch.
  ASSERT_TRUE(append("conv-1", "msg-3", "user", user_text("second request")).has_value());
  loaded = read([](db::Transaction& tx) { return journal_load_session(tx, "conv-1"); });
  ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << loaded.error();
  // The message at sequence 3 is a user message inside the retained range, so the live history has
  // a request of its own.
  EXPECT_FALSE((*loaded)->pinned_request.has_value());
  // This request reaches to sequence 2, before the second user message. The epoch was thus first
  // sent with the pin, and taking the pin out now would change a history already sent.
  ASSERT_TRUE(exec("INSERT INTO agent_requests(id,session_id,epoch,through_seq,run_id,prefix_hash,history_count,"
                   "history_hash,status) VALUES('request-1','conv-1',1,2,'run-1','p',1,'h','completed')")
                  .has_value());
  loaded = read([](db::Transaction& tx) { return journal_load_session(tx, "conv-1"); });
  ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << loaded.error();
  EXPECT_EQ((*loaded)->pinned_request, "first request");
  // An epoch first built with a user message in its live history pins nothing.
  ASSERT_TRUE(exec("UPDATE agent_requests SET through_seq=3").has_value());
  loaded = read([](db::Transaction& tx) { return journal_load_session(tx, "conv-1"); });
  ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << loaded.error();
  EXPECT_FALSE((*loaded)->pinned_request.has_value());
  // Puts the pin back, because the checksum test below needs a load that reads the pinned event.
  ASSERT_TRUE(exec("UPDATE agent_requests SET through_seq=2").has_value());

  // An altered pinned request is refused rather than shown to the model.
  ASSERT_TRUE(exec("DROP TRIGGER agent_event_immutable; UPDATE agent_events SET payload_hash='0' WHERE seq=1")
                  .has_value());
  // Only the stored hash was changed and the text is intact, but a mismatch on either side is
  // enough to refuse the load.
  auto altered = read([](db::Transaction& tx) { return journal_load_session(tx, "conv-1"); });
  ASSERT_FALSE(altered.has_value());
  EXPECT_EQ(altered.error(), "context.recoverable: pinned request checksum mismatch");

  // The workspace purge of agent histories.
  ASSERT_TRUE(exec("UPDATE agent_sessions SET invalidated=1; DELETE FROM agent_events; DELETE FROM agent_payloads; "
                   "DELETE FROM agent_epochs; DELETE FROM agent_requests; DELETE FROM agent_calls; "
                   "DELETE FROM agent_compaction_staging")
                  .has_value());
  // The session row is kept and marked as invalidated, which lets the load tell a purge from a
  // session that never existed.
  auto purged = read([](db::Transaction& tx) { return journal_load_session(tx, "conv-1"); });
  ASSERT_FALSE(purged.has_value());
  EXPECT_EQ(purged.error(), "context.recoverable: history was explicitly purged; start a new conversation");
  // The existence check gives the same error instead of answering false; a caller that got false
  // could take the id for a new one.
  auto exists = read([](db::Transaction& tx) { return journal_session_exists(tx, "conv-1"); });
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error(), purged.error());
}

TEST_F(JournalEvents, ReplayRefusesAnAlteredPayload) {
  ASSERT_TRUE(append("conv-1", "msg-1", "user", user_text("x")).has_value());
  // The trigger guards updates; a damaged file is simulated with it dropped.
  ASSERT_TRUE(exec("DROP TRIGGER agent_event_immutable; UPDATE agent_events SET payload=replace(payload,'x','y')")
                  .has_value());
  ::testing::internal::CaptureStderr();
  auto replayed = read([](db::Transaction& tx) { return journal_replay_events(tx, "conv-1", 1); });
  // Capturing ends before the first assertion that could leave the test, so standard error is not
  // left redirected.
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(replayed.has_value());
  EXPECT_EQ(replayed.error(), "context.recoverable: journal payload checksum mismatch");
  // The returned error stays general, while standard error names the session, table, sequence and
  // column of the damaged value.
  EXPECT_EQ(diagnostics, "[journal] checksum mismatch: session=conv-1 table=agent_events seq=1 column=payload\n");

  // Unlike replay, the export goes through with damaged data and marks the row, so the rest of the
  // journal can still be taken out.
  auto exported = read([](db::Transaction& tx) { return journal_export_session_rows(tx, "conv-1"); });
  ASSERT_TRUE(exported.has_value()) << exported.error();
  EXPECT_EQ((*exported)["agent_events"][0].value("checksum_mismatch", false), true);
  // The epoch row was not touched, so the mark must not spread to it.
  EXPECT_FALSE((*exported)["agent_epochs"][0].contains("checksum_mismatch"));
}

// The prefix and the summary of an epoch reach the provider on every turn:
// a changed byte in either is refused on load, located on standard error and
// marked in the export.
TEST_F(JournalEvents, DamagedEpochRowsAreRefusedLocatedAndMarked) {
  ASSERT_TRUE(append("conv-1", "msg-1", "user", user_text("first request")).has_value());
  // Opens the epoch through the journal's own function, so the row gets the checksums that the
  // cases below put to the test.
  auto opened = db::db_write(handle(), "test.journal.write", "test", [](db::Transaction& tx) {
    auto current = journal_load_session(tx, "conv-1");
    if (!current) return std::expected<void, std::string>(std::unexpected(current.error()));
    // Starting from the loaded session keeps its prefix and configuration; only the fields that
    // make up the new epoch are changed.
    JournalSession next = **current;
    next.epoch = 1;
    next.checkpoint = "The user asked once.";
    // The one event has sequence 1, so nothing before the new epoch stays in the live history and
    // the summary stands for it.
    next.retained_seq = 2;
    return journal_open_epoch(tx, "conv-1", next, "budget", 0);
  });
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // This load must work before any damage is done; it also means the prefix text has been seen
  // once when the first case changes only its checksum.
  ASSERT_TRUE(read([](db::Transaction& tx) { return journal_load_session(tx, "conv-1"); }).has_value());
  ASSERT_TRUE(exec("DROP TRIGGER agent_epoch_immutable").has_value());

  // Pairs each damage with the statement that undoes it, and names the error and the column
  // expected in the diagnostics.
  struct Case {
    std::string damage;
    std::string undo;
    std::string error;
    std::string column;
  };
  // The prefix was loaded once already: a load that finds the same text
  // under another checksum checks it again.
  const Case cases[] = {
      {"UPDATE agent_epochs SET prefix_hash=upper(prefix_hash) WHERE epoch=1",
       "UPDATE agent_epochs SET prefix_hash=lower(prefix_hash) WHERE epoch=1",
       "context.recoverable: request prefix checksum mismatch", "prefix_json"},
      {"UPDATE agent_epochs SET checkpoint='The user asked twice.' WHERE epoch=1",
       "UPDATE agent_epochs SET checkpoint='The user asked once.' WHERE epoch=1",
       "context.recoverable: compaction summary checksum mismatch", "checkpoint"},
      {"UPDATE agent_epochs SET checkpoint=NULL WHERE epoch=1",
       "UPDATE agent_epochs SET checkpoint='The user asked once.' WHERE epoch=1",
       "context.recoverable: compaction summary checksum mismatch", "checkpoint"},
      {"UPDATE agent_epochs SET prefix_json=prefix_json || ' ' WHERE epoch=1",
       "UPDATE agent_epochs SET prefix_json=rtrim(prefix_json) WHERE epoch=1",
       "context.recoverable: request prefix checksum mismatch", "prefix_json"},
  };
  // The cases change the checksum but not the text, change the summary, remove the summary while
  // its checksum stays, and add one space to the prefix. The third shows that a missing summary is
  // not taken for an epoch that never had one.
  for (const Case& c : cases) {
    ASSERT_TRUE(exec(c.damage).has_value()) << c.damage;
    ::testing::internal::CaptureStderr();
    auto loaded = read([](db::Transaction& tx) { return journal_load_session(tx, "conv-1"); });
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(loaded.has_value()) << c.damage;
    EXPECT_EQ(loaded.error(), c.error);
    // For the epoch table the number after "seq=" is the epoch, here 1.
    EXPECT_EQ(diagnostics, "[journal] checksum mismatch: session=conv-1 table=agent_epochs seq=1 column=" + c.column +
                               "\n");
    auto exported = read([](db::Transaction& tx) { return journal_export_session_rows(tx, "conv-1"); });
    ASSERT_TRUE(exported.has_value()) << exported.error();
    // Row 0 is the session's first epoch and stays unmarked; only the damaged row 1 carries the
    // mark.
    EXPECT_FALSE((*exported)["agent_epochs"][0].contains("checksum_mismatch"));
    EXPECT_EQ((*exported)["agent_epochs"][1].value("checksum_mismatch", false), true) << c.damage;
    // A check that the session exists, which copies no prefix, checks as much.
    ::testing::internal::CaptureStderr();
    auto exists = read([](db::Transaction& tx) { return journal_session_exists(tx, "conv-1"); });
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(exists.has_value()) << c.damage;
    EXPECT_EQ(exists.error(), c.error) << c.damage;
    // Each case needs an otherwise intact row, or the next load could fail for the previous
    // reason.
    ASSERT_TRUE(exec(c.undo).has_value());
  }
  // Undone, the epoch loads again.
  auto loaded = read([](db::Transaction& tx) { return journal_load_session(tx, "conv-1"); });
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // Shows that the undo statements restored the exact bytes, and that an earlier refusal is not
  // remembered once the row is right again.
  EXPECT_EQ((*loaded)->checkpoint, "The user asked once.");
  auto exists = read([](db::Transaction& tx) { return journal_session_exists(tx, "conv-1"); });
  ASSERT_TRUE(exists.has_value()) << exists.error();
  EXPECT_TRUE(*exists);
}

TEST_F(JournalEvents, AFailedJobLeavesNothingAndOperationsNeedAKernel) {
  // The job appends an event with success and then returns an error. The count of 0 below shows
  // that the error rolls back what the job had already written.
  auto failed = journal_operation(handle(), op::feedback, "conv-1",
                                  [](db::Transaction& tx) -> std::expected<int, std::string> {
                                    auto seq = journal_append_event(tx, "conv-1", "env-1", "environment",
                                                                    user_text("x"));
                                    if (!seq) return std::unexpected(seq.error());
                                    return std::unexpected("context.recoverable: history changed before dispatch");
                                  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "context.recoverable: history changed before dispatch");
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events"), 0);

  std::set<std::string_view> keys;
  int reads = 0;
  // Collecting the keys in a set makes a duplicate show up as a smaller count. Adding or removing
  // an operation, or changing its access, means changing the totals below.
  for (const auto& operation : journal_operations) {
    EXPECT_TRUE(operation.key.starts_with("agent.")) << operation.key;
    keys.insert(operation.key);
    reads += operation.access == db::DbAccess::Read;
  }
  EXPECT_EQ(keys.size(), 28u);
  EXPECT_EQ(reads, 13);
  // In SQLite an immediate transaction takes the write lock at its start, so a writer cannot lose
  // its place between reading and writing. A deferred one takes no lock until it first reads.
  EXPECT_EQ(journal_begin_statement(op::admit.access), "BEGIN IMMEDIATE");
  EXPECT_EQ(journal_begin_statement(op::source.access), "BEGIN DEFERRED");

  // A handle that was never opened has no kernel behind it. The operation must refuse before it
  // calls the job, and the job reports a failure if it runs at all.
  const db::DbHandle empty;
  auto refused = journal_operation(empty, op::admit, "conv-1", [](db::Transaction&) -> std::expected<int, std::string> {
    ADD_FAILURE() << "the job must not run";
    return 0;
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Database storage kernel has not been started.");
}

}  // namespace
}  // namespace morvane::journal
