/*
 * Checks what is chosen as context for a conversation, first as a pure choice among artifact rows
 * and then as a read from the database. The choice tests build rows in memory with metadata text
 * from a helper. The database test changes one stored memory record step by step and watches the
 * read succeed, fail, or pass over the legacy state.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "chat/context_inputs.hpp"
#include "chat_db_fixture.hpp"
#include "utils/sha256.hpp"

namespace morvane::chat {
namespace {

// Doubled braces are how fmt writes a literal brace; the three single pairs take the source,
// version and generation.
std::string summary_metadata(const std::string& source, int version, int generation = 0) {
  return fmt::format(
      "{{\"stableSourceId\":\"{}\",\"sourceIntentKey\":\"k\",\"summaryVersion\":{},\"summaryKind\":\"tool\","
      "\"supersedesArtifactId\":null,\"triggerReason\":\"r\",\"toolName\":null,\"losslessArtifactRef\":\"l\","
      "\"payload\":null,\"createdAt\":\"c\",\"rolloverGeneration\":{}}}",
      source, version, generation);
}

ConversationArtifactRow row(std::string id, std::string type, std::string created_at,
                            std::optional<std::string> metadata = std::nullopt, std::string status = "created") {
  return ConversationArtifactRow{std::move(id), "", std::move(type), "p", std::move(created_at), std::move(status),
                                 std::move(metadata)};
}

std::vector<std::string> ids(const std::vector<ConversationArtifactRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

TEST(ChooseContextArtifactsTest, NewestSummariesStandForEarlierContext) {
  // For source a, t2 wins over the later t3 because version 2 beats version 1 before time is
  // looked at. Source b keeps its own summary t4. Dropped are t5 without metadata, m2 as
  // superseded, and x1 as a plain report.
  const std::vector<ConversationArtifactRow> tool_only = {
      row("t1", "compaction_tool_summary", "1", summary_metadata("a", 1)),
      row("t2", "compaction_tool_summary", "2", summary_metadata("a", 2)),
      row("t3", "compaction_tool_summary", "3", summary_metadata("a", 1)),
      row("t4", "compaction_tool_summary", "4", summary_metadata("b", 1)),
      row("t5", "compaction_tool_summary", "5"),
      row("m1", "artifact_memory", "0"),
      row("m2", "artifact_memory", "6", std::nullopt, "superseded"),
      row("x1", "report", "0"),
  };
  EXPECT_EQ(ids(choose_context_artifacts(tool_only)), (std::vector<std::string>{"m1", "t2", "t4"}));

  auto with_full = tool_only;
  with_full.push_back(row("f1", "compaction_full_context_summary", "7", summary_metadata("c", 1, 2)));
  with_full.push_back(row("f2", "compaction_full_context_summary", "8"));
  with_full.push_back(row("f3", "compaction_full_context_summary", "6", summary_metadata("c", 1, 2)));
  // A full summary replaces the tool summaries but not the memory m1. f2 is the newest but has no
  // metadata, and f3 equals f1 in version and generation but is older, so f1 is taken.
  EXPECT_EQ(ids(choose_context_artifacts(with_full)), (std::vector<std::string>{"m1", "f1"}));
}

class ContextInputsTest : public testing::ChatDbTest {
 protected:
  std::expected<ChatContextInputs, std::string> inputs() {
    return read([](db::Transaction& tx) { return read_context_inputs(tx, "c"); });
  }

  // The refs argument is pasted in as a JSON array, and the text goes in unescaped, so it must
  // hold no quotes. The hash is that of the whole source message, not of the quoted part.
  void set_memory(const std::string& text, const std::string& hash, int start, int end,
                  const std::string& refs = "[]") {
    exec(fmt::format(
        "UPDATE conversations SET planner_memory_json = '{{\"version\":1,\"artifactRefs\":{},\"records\":[{{\"id\":"
        "\"r1\",\"category\":\"fact\",\"text\":\"{}\",\"sourceId\":\"m1\",\"start\":{},\"end\":{},\"sourceHash\":"
        "\"{}\"}}]}}' WHERE id = 'c'",
        refs, text, start, end, hash));
  }
};

TEST_F(ContextInputsTest, LegacyMemoryMustMatchItsSources) {
  create("c");
  // The later message is stored first, so the order checked below has to come from the timestamps.
  add_message("c", "m2", "2026-01-01T00:00:02Z", "assistant", std::nullopt, "later");
  add_message("c", "m1", "2026-01-01T00:00:01Z", "user", std::nullopt, "Grüße from the team");
  // The archived message is JSON text inside a JSON string, hence the double escaping. It carries
  // the id m2 with other content, which shows whether the archive replaced the stored message.
  exec("INSERT INTO compaction_artifacts (id, conversation_id, artifact_type, content_json, created_at) VALUES "
       "('arch', 'c', 'history_source', '{\"message\":\"{\\\"id\\\":\\\"m2\\\",\\\"role\\\":\\\"assistant\\\","
       "\\\"kind\\\":\\\"assistant\\\",\\\"agentName\\\":null,\\\"content\\\":\\\"archived\\\",\\\"createdAt\\\":"
       "\\\"2026-01-01T00:00:02Z\\\",\\\"attachments\\\":[]}\"}', 't')");
  const std::string hash = sha256_hex("Grüße from the team");
  // The range 0 to 5 counts characters: "Grüße" has five, but takes seven bytes in UTF-8.
  set_memory("Grüße", hash, 0, 5, "[\"arch\"]");
  auto ok = inputs();
  ASSERT_TRUE(ok.has_value()) << ok.error();
  ASSERT_EQ(ok->messages.size(), 2u);
  EXPECT_EQ(ok->messages[0].id, "m1");
  EXPECT_EQ(ok->messages[1].content, "archived");
  EXPECT_TRUE(ok->planner_memory.has_value());

  // The hash and range are still right, so the failure comes from the text alone, which no longer
  // matches the source.
  set_memory("Grüsse", hash, 0, 5, "[\"arch\"]");
  EXPECT_EQ(inputs().error(), "context.recoverable: legacy source m1 failed provenance validation");
  set_memory("Grüße", hash, 0, 5, "[\"gone\"]");
  EXPECT_EQ(inputs().error(), "context.recoverable: legacy archive gone is missing");

  // Once the journal keeps the conversation, none of the legacy state is read.
  exec("INSERT INTO agent_sessions (id, conversation_id) VALUES ('c', 'c')");
  // The memory still names the missing archive, so this read would fail if it looked there. The
  // second message is back to its stored text for the same reason.
  auto journaled = inputs();
  ASSERT_TRUE(journaled.has_value()) << journaled.error();
  EXPECT_FALSE(journaled->planner_memory.has_value());
  EXPECT_EQ(journaled->messages.size(), 2u);
  EXPECT_EQ(journaled->messages[1].content, "later");
}

}  // namespace
}  // namespace morvane::chat
