/*
 * Checks two ways of taking a session's journal out: the export of its database rows as JSON, and
 * the rendering of replayed events as text under a token limit. The row export is made canonical
 * before it is compared, so equal rows give equal text. The text export works from the newest
 * events backwards but returns them in their original order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "journal_fixture.hpp"
#include "utils/base64.hpp"
#include "utils/json/canonical.hpp"

namespace morvane::journal {
namespace {

using testing::JournalTest;
using testing::kPngBase64;
using testing::kPngBytes;

class JournalExport : public JournalTest {};

TEST_F(JournalExport, SessionRowsByRowidWithBlobsAsBase64AndStableText) {
  make_session("conv-1");
  // The second session reuses the same event and call ids, so rows that were not filtered by
  // session would show up in the counts below.
  make_session("conv-2");
  const std::string message = journal_encode_content(model::TextContent{
      model::ModelMessageRole::User, "see", {{"data:image/png;base64," + std::string(kPngBase64)}}});
  ASSERT_TRUE(append("conv-1", "msg-1", "user", message).has_value());
  ASSERT_TRUE(append("conv-1", "start:c1", "tool_start", "{\"b\":1}").has_value());
  ASSERT_TRUE(append("conv-2", "msg-1", "user", message).has_value());
  // The hand-written payload has an empty blob, to cover bytes of length zero beside the image
  // stored through append.
  ASSERT_TRUE(exec("INSERT INTO agent_calls(session_id,call_id,parent_id,name) VALUES('conv-1','c1','c1','t'),"
                   "('conv-2','c1','c1','t'); INSERT INTO agent_payloads(session_id,digest,mime_type,bytes) "
                   "VALUES('conv-1','e','text/plain',x'')")
                  .has_value());

  // Reads and serializes anew at each call, so two calls can be compared for stable text.
  auto exported = [&] {
    return read([](db::Transaction& tx) -> std::expected<std::string, std::string> {
      auto rows = journal_export_session_rows(tx, "conv-1");
      if (!rows) return std::unexpected(rows.error());
      return json::canonical_json(*rows);
    });
  };
  auto text = exported();
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(exported().value_or(""), *text);
  const auto doc = nlohmann::json::parse(*text);

  std::vector<std::string> tables;
  for (const auto& [key, value] : doc.items()) tables.push_back(key);
  // Parsing puts the keys in sorted order, so the list can be compared directly. Tables without
  // rows for this session are present as well, as empty arrays.
  EXPECT_EQ(tables, (std::vector<std::string>{"agent_calls", "agent_compaction_staging", "agent_epochs",
                                              "agent_events", "agent_payloads", "agent_requests",
                                              "agent_sessions"}));
  // A NULL column is exported as null under its name and not dropped.
  EXPECT_TRUE(text->starts_with("{\"agent_calls\":[{\"arguments_json\":null,\"call_id\":\"c1\","));
  ASSERT_EQ(doc["agent_sessions"].size(), 1u);
  // The two events took the numbers 1 and 2, which leaves 3 as the next.
  EXPECT_EQ(doc["agent_sessions"][0]["next_seq"], 3);
  ASSERT_EQ(doc["agent_calls"].size(), 1u);
  EXPECT_TRUE(doc["agent_calls"][0]["presentation_seq"].is_null());
  EXPECT_TRUE(doc["agent_compaction_staging"].empty());

  ASSERT_EQ(doc["agent_events"].size(), 2u);
  EXPECT_EQ(doc["agent_events"][0]["seq"], 1);
  EXPECT_EQ(doc["agent_events"][1]["payload"], "{\"b\":1}");
  for (const auto& event : doc["agent_events"]) {
    // The payload is exported as the text that was hashed, so a reader can check it against the
    // stored hash.
    EXPECT_EQ(journal_event_hash(event["payload"].get<std::string>()), event["payload_hash"]);
  }
  // The image comes first because it was stored by the append, before the hand-written row.
  ASSERT_EQ(doc["agent_payloads"].size(), 2u);
  EXPECT_EQ(doc["agent_payloads"][0]["bytes"], (nlohmann::json{{"data", kPngBase64}, {"encoding", "base64"}}));
  EXPECT_EQ(base64_decode(doc["agent_payloads"][0]["bytes"]["data"].get<std::string>()).value(), kPngBytes);
  EXPECT_EQ(doc["agent_payloads"][1]["bytes"]["data"], "");

  auto nobody = read([](db::Transaction& tx) { return journal_export_session_rows(tx, "nobody"); });
  // An unknown session is not an error: it gives the tables with no rows.
  ASSERT_TRUE(nobody.has_value());
  for (const auto& [key, rows] : nobody->items()) EXPECT_TRUE(rows.empty()) << key;
}

// Builds a user event with the given media. The content is copied into the event, not moved,
// because its media count is read afterwards for the last field.
ReplayedEvent text_event(std::int64_t seq, std::string kind, std::string text, std::vector<std::string> media = {}) {
  model::TextContent content{model::ModelMessageRole::User, std::move(text), {}};
  for (auto& m : media) content.media.push_back({std::move(m)});
  return ReplayedEvent{seq, std::move(kind), model::Content(content), content.media.size()};
}

TEST(JournalEventText, RendersEventsAndMediaLines) {
  const std::vector<ReplayedEvent> events{
      text_event(12, "user", "hi", {"data:image/png;base64,AAAA", "data:audio/wav;base64,AAAA", "agent-payload:x"}),
  };
  auto text = render_events_text(events);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text,
            "\nEvent 12 (user, User):\nhi\n"
            "[image attachment: event 12, item 1]\n"
            "[audio attachment: event 12, item 2]\n"
            "[media attachment: event 12, item 3]\n");
  EXPECT_EQ(render_events_text({}).value(), "");
}

// The events form three groups: 1 alone, 2 to 4, and 5 alone. The environment and result events
// belong to the user event before them, so they are kept or dropped together with it.
TEST(JournalEventText, ExportKeepsWholeNewestGroupsWithinTheLimit) {
  const std::vector<ReplayedEvent> events{
      text_event(1, "user", "old"),
      text_event(2, "user", std::string(300, 'x')),
      text_event(3, "environment", "env"),
      text_event(4, "result", "res"),
      text_event(5, "provider", "new"),
  };
  const std::string newest = render_events_text(std::span(events).subspan(4)).value();
  const std::string middle = render_events_text(std::span(events).subspan(1, 3)).value();
  // The cost of a group is a third of its bytes, rounded up by adding 2: 10 bytes cost 4. This has
  // to agree with the export's own count, since the next two checks lie on either side of the
  // limit.
  const std::uint64_t newest_tokens = (newest.size() + 2) / 3;

  EXPECT_EQ(journal_export_results(events, newest_tokens - 1).value(), "");
  EXPECT_EQ(journal_export_results(events, newest_tokens).value(), newest);
  // The middle group does not fit: the small oldest one is left out too.
  EXPECT_EQ(journal_export_results(events, newest_tokens + 50).value(), newest);
  // The limit is the sum of the two groups' costs, each rounded up by itself.
  EXPECT_EQ(journal_export_results(events, newest_tokens + (middle.size() + 2) / 3).value(), middle + newest);
  EXPECT_EQ(journal_export_results({}, 100).value(), "");
}

}  // namespace
}  // namespace morvane::journal
