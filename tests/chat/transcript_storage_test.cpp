/*
 * Covers how chat messages are named by kind, paged, loaded whole, and stored with their
 * attachments. Most tests insert rows and read them back inside a transaction, passing the prefix
 * that marks compaction notes. Pages leave out status and tool call rows and run from the newest
 * messages backwards, each one oldest first inside, with a cursor leading to the next older page.
 * The full transcript keeps the rows that pages hide.
 */
#include "chat/transcript_storage.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "chat/chat_db_fixture.hpp"

namespace morvane::chat {
namespace {

// The agent name is looked at first, by exact case, and the role decides when the name isn't a
// known one. A user row from orchestrator is therefore an assistant message, while "Orchestrator"
// falls through to its role.
TEST(MessageRoleNameTest, KindsFromAgentNameThenRole) {
  struct Case {
    const char* role;
    std::optional<std::string> agent;
    const char* content;
    const char* kind;
  };
  // A compaction note counts only for the agent orchestrator, with the prefix in its exact case;
  // blanks and newlines before it are skipped.
  const Case cases[] = {
      {"user", "orchestrator", "hi", "assistant"},
      {"user", "orchestrator", "  \nContext compacted: 12 turns", "context_compaction"},
      {"assistant", "orchestrator", "context compacted", "assistant"},
      {"assistant", "orchestrator_status", "x", "status"},
      {"assistant", "orchestrator_tool_call", "x", "tool_call"},
      {"assistant", "orchestrator_tool_result", "x", "tool_result"},
      {"assistant", "orchestrator_tool_feedback", "x", "tool_feedback"},
      {"assistant", "orchestrator_compact_boundary", "x", "compact_boundary"},
      {"assistant", "writer", "Context compacted", "assistant"},
      {"user", std::nullopt, "x", "user"},
      {"system", std::nullopt, "x", "agent_summary"},
      {"tool", "Orchestrator", "x", "agent_summary"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_role_name(c.role, c.agent, c.content, kCompactionNotePrefix), c.kind)
        << c.role << " " << c.agent.value_or("-") << " " << c.content;
  }
}

class TranscriptStorageTest : public testing::ChatDbTest {};

TEST_F(TranscriptStorageTest, PagesVisibleMessagesWithoutRepeatOrSkip) {
  create("c1");
  // Pairs share a time so that the id decides; status rows sit in between.
  for (int i = 0; i < 101; ++i) {
    // Zero padding makes text order equal number order. Halving i gives m000 and m001 the same
    // second, and so on, up to m100 alone at second 50.
    add_message("c1", fmt::format("m{:03}", i), fmt::format("2026-01-01T00:00:{:02}Z", i / 2));
    // Runs for i = 0, 40 and 80, which puts three status rows at second 30, right among the
    // visible messages.
    if (i % 40 == 0) add_message("c1", fmt::format("s{:03}", i), "2026-01-01T00:00:30Z", "assistant",
                                 "orchestrator_status", "working");
  }
  std::vector<std::string> seen;
  std::optional<MessageCursor> cursor;
  std::vector<std::size_t> sizes;
  // Two passes are expected; the limit of five stops a cursor that never ends from hanging the
  // test.
  for (int pass = 0; pass < 5; ++pass) {
    auto page = read([&](db::Transaction& tx) { return page_chat_messages(tx, "c1", cursor, 100, kCompactionNotePrefix); });
    ASSERT_TRUE(page.has_value()) << page.error();
    sizes.push_back(page->items.size());
    std::vector<std::string> ids;
    for (const auto& message : page->items) {
      EXPECT_EQ(message.kind, "user");
      ids.push_back(message.id);
    }
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // Pages go back in time, so each goes in front of those already seen. The first page holds
    // m001 to m100 and the second m000.
    seen.insert(seen.begin(), ids.begin(), ids.end());
    cursor = page->next_cursor;
    if (!cursor) break;
    // The cursor points at the oldest message of the page, and the next page starts just before
    // it.
    EXPECT_EQ(cursor->id, page->items.front().id);
  }
  // The cut falls between m000 and m001, which share a time, so paging by time alone would lose or
  // repeat one of them. The second page is also known to be the last, without an empty third.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 1}));
  ASSERT_EQ(seen.size(), 101u);
  for (int i = 0; i < 101; ++i) EXPECT_EQ(seen[i], fmt::format("m{:03}", i));

  auto transcript = read([](db::Transaction& tx) { return load_conversation_transcript(tx, "c1", kCompactionNotePrefix); });
  ASSERT_TRUE(transcript.has_value());
  // The 101 messages plus the three status rows, which the pages left out.
  EXPECT_EQ(transcript->size(), 104u);
}

TEST_F(TranscriptStorageTest, LimitsAreClampedAndAllHiddenGivesEmptyPage) {
  create("c1");
  for (int i = 0; i < 3; ++i) add_message("c1", fmt::format("m{}", i), fmt::format("2026-01-01T00:00:0{}Z", i));
  // A limit of 0 is raised to 1, so the newest message comes back, and the cursor is set because
  // m0 and m1 are older.
  auto one = read([](db::Transaction& tx) { return page_chat_messages(tx, "c1", std::nullopt, 0, kCompactionNotePrefix); });
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->items.size(), 1u);
  EXPECT_EQ(one->items[0].id, "m2");
  ASSERT_TRUE(one->next_cursor.has_value());
  // Exactly as many messages as the limit: a full page alone must not produce a cursor when
  // nothing older exists.
  auto exact = read([](db::Transaction& tx) { return page_chat_messages(tx, "c1", std::nullopt, 3, kCompactionNotePrefix); });
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->items.size(), 3u);
  EXPECT_FALSE(exact->next_cursor.has_value());

  create("c2");
  // A tool call row is hidden from pages, so a conversation holding nothing else gives an empty
  // page and no cursor, not an error.
  add_message("c2", "h1", "2026-01-01T00:00:00Z", "assistant", "orchestrator_tool_call");
  auto hidden = read([](db::Transaction& tx) { return page_chat_messages(tx, "c2", std::nullopt, 10, kCompactionNotePrefix); });
  ASSERT_TRUE(hidden.has_value());
  EXPECT_TRUE(hidden->items.empty());
  EXPECT_FALSE(hidden->next_cursor.has_value());
}

TEST_F(TranscriptStorageTest, AttachmentsComeWithTheirMessageAndFailedInsertsStoreNothing) {
  create("c1");
  records::MessageAttachmentDraft draft;
  draft.id = "a1";
  draft.source_kind = "upload";
  draft.media_kind = "pdf";
  draft.mime_type = "application/pdf";
  draft.relative_path = "c1/a1.pdf";
  draft.reference_url = "morvane-file://c1/a1";
  draft.created_at = "2026-01-01T00:00:00Z";
  NewChatMessage with_file{"user", "see file", "2026-01-01T00:00:00Z", {draft}, "m1", std::nullopt};
  NewChatMessage duplicate{"user", "again", "2026-01-01T00:00:01Z", {}, "m1", std::nullopt};
  // m0 and the first m1 are valid, and the second m1 breaks on the repeated id. The count of 0
  // shows that the rows before the failure don't stay either.
  auto failed = write([&](db::Transaction& tx) -> std::expected<void, std::string> {
    return insert_chat_message(tx, "c1", {NewChatMessage{"user", "x", "t", {}, "m0", std::nullopt}, duplicate, duplicate},
                               [](std::string_view) { return std::string("id"); });
  });
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_messages"), 0);

  auto stored = write([&](db::Transaction& tx) {
    return insert_chat_message(tx, "c1", {with_file}, [](std::string_view) { return std::string("id"); });
  });
  ASSERT_TRUE(stored.has_value()) << stored.error();
  auto page = read([](db::Transaction& tx) { return page_chat_messages(tx, "c1", std::nullopt, 10, kCompactionNotePrefix); });
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->items.size(), 1u);
  ASSERT_EQ(page->items[0].attachments.size(), 1u);
  // The draft names neither conversation nor message; both are filled in from the insert that
  // stored it.
  EXPECT_EQ(page->items[0].attachments[0].conversation_id, "c1");
  EXPECT_EQ(page->items[0].attachments[0].message_id, "m1");
}

TEST_F(TranscriptStorageTest, EveryPageSizeGivesEachMessageItsOwnAttachments) {
  create("c1");
  // m0 to m4, oldest first: m1 has none, m3 has two.
  const std::vector<std::vector<std::string>> files = {{"a0"}, {}, {"a2"}, {"a3x", "a3y"}, {"a4"}};
  // The index doubles as the digit in the message id and as the second in its time, so m3 is the
  // fourth oldest and owns files[3].
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::vector<records::MessageAttachmentDraft> drafts;
    for (const auto& id : files[i]) {
      records::MessageAttachmentDraft draft;
      draft.id = id;
      draft.source_kind = "upload";
      draft.media_kind = "text";
      draft.mime_type = "text/plain";
      draft.relative_path = "c1/" + id;
      draft.reference_url = "morvane-file://c1/" + id;
      draft.created_at = "2026-01-01T00:00:00Z";
      drafts.push_back(draft);
    }
    NewChatMessage message{"user", "m", fmt::format("2026-01-01T00:00:0{}Z", i), drafts, fmt::format("m{}", i),
                           std::nullopt};
    auto stored = write([&](db::Transaction& tx) {
      return insert_chat_message(tx, "c1", {message}, [](std::string_view) { return std::string("id"); });
    });
    ASSERT_TRUE(stored.has_value()) << stored.error();
  }
  // Growing the limit from 1 to 5 moves the oldest message of the page from m4 back to m0, so the
  // edge falls once on m1 with no files and once on m3 with two.
  for (std::uint32_t limit = 1; limit <= 5; ++limit) {
    auto page =
        read([&](db::Transaction& tx) { return page_chat_messages(tx, "c1", std::nullopt, limit, kCompactionNotePrefix); });
    ASSERT_TRUE(page.has_value()) << page.error();
    // The limit counts messages, not attachments: at limit 2 the two files of m3 must not push m4
    // or m3 off the page.
    ASSERT_EQ(page->items.size(), limit);
    for (const auto& message : page->items) {
      // Turns "m3" into 3. This works for single digits only, so more than ten messages would need
      // another lookup.
      const auto& expected = files[static_cast<std::size_t>(message.id[1] - '0')];
      std::vector<std::string> ids;
      for (const auto& attachment : message.attachments) {
        EXPECT_EQ(attachment.message_id, message.id);
        ids.push_back(attachment.id);
      }
      EXPECT_EQ(ids, expected) << "page of " << limit << ", " << message.id;
    }
  }
}

TEST_F(TranscriptStorageTest, HistoryCutoffMustExist) {
  create("c1");
  add_message("c1", "m1", "2026-01-01T00:00:00Z");
  add_message("c1", "s1", "2026-01-01T00:00:01Z", "assistant", "orchestrator_status");
  auto present = read([](db::Transaction& tx) {
    return load_history_checking_cutoff(tx, "c1", std::string("m1"), kCompactionNotePrefix);
  });
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(present->size(), 1u);
  // A cutoff id that isn't stored is an error with its own text, so the caller doesn't get a
  // history cut at the wrong place.
  auto missing = read([](db::Transaction& tx) {
    return load_history_checking_cutoff(tx, "c1", std::string("gone"), kCompactionNotePrefix);
  });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), kLegacyCutoffMissing);
}

}  // namespace
}  // namespace morvane::chat
