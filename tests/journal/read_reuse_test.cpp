/*
 * Checks that a repeated PDF read within a turn can point to the first read's stored result
 * instead of keeping a second copy. The fixture appends finished calls; a lookup by read identity
 * then offers the earlier output, and a second outcome refers to it by sequence number. On append
 * the journal checks that reference and drops the repeated output, and on load it puts the output
 * back. Further tests cover misses, refused references and tool content whose images move into the
 * payload store.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "journal_fixture.hpp"

namespace morvane::journal {
namespace {

using testing::JournalTest;

constexpr std::string_view kFileSha = "1111111111111111111111111111111111111111111111111111111111111111";

// Two reads count as the same only if this whole value matches; tests vary the file hash and the
// page to cause a miss.
nlohmann::json identity(std::string_view sha = kFileSha, int page = 1) {
  return {{"arguments", {{"path", "/home/u/doc.pdf"}, {"pages", nlohmann::json::array({page})}}},
          {"sha256", sha},
          {"tool", "internal.pdf.read_pages"},
          {"version", "pdf-read-v1"}};
}

nlohmann::json page_output() {
  return {{"content", nlohmann::json::array({{{"type", "text"}, {"text", "page one"}}})},
          {"document", {{"checksumSha256", kFileSha}}}};
}

class JournalReadReuse : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    make_session("conv-1");
    run_.conversation_id = "conv-1";
    run_.run_id = "run-1";
    // Lookups go through this handle; a run without one finds nothing.
    run_.db = handle();
  }

  // A call that started and finished with the given outcome; returns its seq.
  std::int64_t finish_call(const std::string& call, nlohmann::json outcome) {
    outcome["callId"] = call;
    // The start event, the outcome and the call row are written in one job. The outcome must come
    // before the row, because result_seq stores its sequence number.
    auto seq = write([&](db::Transaction& tx) -> std::expected<std::int64_t, std::string> {
      auto start = journal_append_event(tx, "conv-1", "start:" + call, "tool_start", "{}");
      if (!start) return start;
      auto seq = journal_append_event(tx, "conv-1", "raw:" + call, "tool_outcome", outcome.dump());
      if (!seq) return seq;
      auto stmt = tx.prepare("INSERT INTO agent_calls(session_id,call_id,parent_id,name,started,result_seq) "
                             "VALUES('conv-1',?1,?1,'pdf',1,?2)");
      // ?1 appears twice in the SQL, so the call id also fills parent_id and only two values are
      // bound.
      if (auto done = stmt->bind_all(call, *seq); !done) return std::unexpected(done.error().message);
      if (auto done = stmt->run(); !done) return std::unexpected(done.error().message);
      return *seq;
    });
    EXPECT_TRUE(seq.has_value()) << seq.error();
    // After a recorded failure, -1 stands in for the sequence number.
    return seq.value_or(-1);
  }

  nlohmann::json read_outcome(const nlohmann::json& identity_value, const nlohmann::json& output) {
    return {{"ok", true}, {"toolId", "internal.pdf.read_pages"}, {"readIdentity", identity_value}, {"output", output}};
  }

  JournalRun run_;
};

TEST_F(JournalReadReuse, SecondIdenticalReadInATurnReusesTheFirst) {
  const auto first = finish_call("c1", read_outcome(identity(), page_output()));
  auto reuse = journal_reuse_read(run_, identity());
  ASSERT_TRUE(reuse.has_value()) << reuse.error();
  ASSERT_TRUE(reuse->has_value());
  EXPECT_EQ((*reuse)->seq, first);
  EXPECT_EQ((*reuse)->output, page_output());

  // The second outcome is handed over with its full output; the journal compares it with the
  // source and stores only the reference.
  auto second = read_outcome(identity(), (*reuse)->output);
  second["reusedFrom"] = first;
  const auto seq = finish_call("c2", second);
  const auto stored = nlohmann::json::parse(query_text("SELECT payload FROM agent_events WHERE source_id='raw:c2'"));
  EXPECT_EQ(stored["reusedFrom"], first);
  EXPECT_FALSE(stored.contains("output"));

  auto restored = read([&](db::Transaction& tx) -> std::expected<nlohmann::json, std::string> {
    // The call fills in the output in place, so it gets a copy of the stored payload.
    auto value = stored;
    if (auto done = journal_reused_result(tx, "conv-1", value, false); !done) return std::unexpected(done.error());
    return value;
  });
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ((*restored)["output"], page_output());

  // A reuse is never offered as a source: the first read stays the answer.
  reuse = journal_reuse_read(run_, identity());
  ASSERT_TRUE(reuse.has_value() && reuse->has_value());
  EXPECT_EQ((*reuse)->seq, first);
  // The reuse is the later event, so the lookup above passed over a newer match to return the
  // original.
  EXPECT_LT(first, seq);
}

TEST_F(JournalReadReuse, NoReuseAcrossChangedFilesTurnsOrOtherTools) {
  finish_call("c1", read_outcome(identity(), page_output()));
  // The first two differ from the stored identity in just the hash or the page; the third names a
  // tool whose reads are not reused.
  const struct {
    nlohmann::json identity;
    const char* why;
  } misses[] = {
      {identity("2222222222222222222222222222222222222222222222222222222222222222"), "file changed"},
      {identity(kFileSha, 2), "other arguments"},
      {nlohmann::json{{"tool", "internal.files.read"}}, "not a PDF read tool"},
  };
  for (const auto& miss : misses) {
    auto reuse = journal_reuse_read(run_, miss.identity);
    // A miss is a success holding an empty optional, not an error.
    ASSERT_TRUE(reuse.has_value()) << reuse.error();
    EXPECT_FALSE(reuse->has_value()) << miss.why;
  }
  // The same identity hit before; the turn_end event alone makes it miss, so results are not
  // reused across turns.
  ASSERT_TRUE(append("conv-1", "turn-end:1", "turn_end", "{}").has_value());
  auto after_turn = journal_reuse_read(run_, identity());
  ASSERT_TRUE(after_turn.has_value());
  EXPECT_FALSE(after_turn->has_value());

  JournalRun no_storage = run_;
  // Missing storage also counts as a miss, so a caller simply performs the read.
  no_storage.db.reset();
  EXPECT_FALSE(journal_reuse_read(no_storage, identity())->has_value());
}

TEST_F(JournalReadReuse, MalformedReuseAppendsAreRefused) {
  const auto first = finish_call("c1", read_outcome(identity(), page_output()));
  // Builds an outcome that is valid except for what the arguments make wrong.
  auto reuse_of = [&](std::int64_t from, nlohmann::json output) {
    auto outcome = read_outcome(identity(), std::move(output));
    outcome["reusedFrom"] = from;
    return outcome.dump();
  };
  // The reuse that later appends try to point at.
  ASSERT_TRUE(append("conv-1", "raw:c2", "tool_outcome", reuse_of(first, page_output())).has_value());
  const auto reuse_seq = query_int("SELECT seq FROM agent_events WHERE source_id='raw:c2'");
  auto edited = page_output();
  edited["content"][0]["text"] = "edited";

  // In order, the references point to a start event, to a sequence number that does not exist, to
  // an event that is itself a reuse, and to the right source with different text. Refusing the
  // third means a reference leads straight to a real output, not along a chain.
  const struct {
    std::string payload;
    std::string error;
  } cases[] = {
      {reuse_of(first - 1, page_output()),  // the tool_start event
       "context.recoverable: reused source unavailable: Query returned no rows"},
      {reuse_of(999, page_output()), "context.recoverable: reused source unavailable: Query returned no rows"},
      {reuse_of(reuse_seq, page_output()), "context.recoverable: invalid reused read identity"},
      {reuse_of(first, edited), "context.recoverable: reused output differs from its immutable source"},
  };
  // Each append gets its own source id, clear of c1 and c2, so a refusal comes from the payload
  // and not from a repeated id.
  int n = 10;
  for (const auto& c : cases) {
    auto refused = append("conv-1", "raw:c" + std::to_string(n++), "tool_outcome", c.payload);
    ASSERT_FALSE(refused.has_value()) << c.payload;
    EXPECT_EQ(refused.error(), c.error);
  }
  // A "reusedFrom" that is no integer is no reference: the outcome keeps its output.
  auto not_a_reference = read_outcome(identity(), page_output());
  // The number is written as a string here.
  not_a_reference["reusedFrom"] = std::to_string(first);
  ASSERT_TRUE(append("conv-1", "raw:c30", "tool_outcome", not_a_reference.dump()).has_value());
  auto stored_output = page_output();
  // Storing turns content items into blocks, and a text block gains an empty metadata object.
  // Lookup and load return the output without it, so only the raw stored payload shows it.
  stored_output["content"][0]["metadata"] = nlohmann::json::object();
  EXPECT_EQ(nlohmann::json::parse(query_text("SELECT payload FROM agent_events WHERE source_id='raw:c30'"))["output"],
            stored_output);

  // The output matches the source exactly, but page 3 was asked for and page 1 was stored, so the
  // identity is checked apart from the output.
  auto other_identity = read_outcome(identity(kFileSha, 3), page_output());
  other_identity["reusedFrom"] = first;
  EXPECT_EQ(append("conv-1", "raw:c20", "tool_outcome", other_identity.dump()).error(),
            "context.recoverable: invalid reused read identity");
}

TEST_F(JournalReadReuse, ContentItemsAreStoredAsBlocksWithTheirMediaInThePayloadStore) {
  // One image item and one text item with annotations, to show that the first is moved out and the
  // second survives the round trip.
  const nlohmann::json output = {
      {"content",
       {{{"type", "image"}, {"data", testing::kPngBase64}, {"mimeType", "image/png"}},
        {{"type", "text"}, {"text", "caption"}, {"annotations", {{"audience", "user"}}}}}}};
  finish_call("c1", {{"ok", true}, {"output", output}});
  const auto stored = nlohmann::json::parse(query_text("SELECT payload FROM agent_events WHERE source_id='raw:c1'"));
  const auto& image = stored["output"]["content"][0];
  EXPECT_EQ(image["type"], "image");
  // The base64 text is gone from the event; the block keeps a reference to the payload row
  // instead.
  EXPECT_FALSE(image.contains("data"));
  EXPECT_EQ(image["media"]["reference"], "agent-payload:" + std::string(testing::kPngDigest));
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_payloads WHERE session_id='conv-1'"), 1);

  // This outcome has no reusedFrom, so the same call also turns the stored blocks of an ordinary
  // result back into content items.
  auto load = [&](nlohmann::json payload) {
    return read([&](db::Transaction& tx) -> std::expected<nlohmann::json, std::string> {
      if (auto done = journal_reused_result(tx, "conv-1", payload, false); !done) return std::unexpected(done.error());
      return payload;
    });
  };
  auto loaded = load(stored);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const auto& shown = (*loaded)["output"]["content"];
  EXPECT_EQ(shown[0]["data"], testing::kPngBase64);
  EXPECT_EQ(shown[0]["mimeType"], "image/png");
  // The stored reference is kept beside the restored data, so the image can still be traced to its
  // payload.
  EXPECT_EQ(shown[0]["storedMedia"], image["media"]);
  EXPECT_EQ(shown[1], output["content"][1]);

  auto unreadable = stored;
  // The item loses its text member, and the load fails instead of showing an empty text.
  unreadable["output"]["content"][1] = {{"type", "text"}};
  EXPECT_EQ(load(unreadable).error(), "context.recoverable: invalid stored tool content: missing field `text`");
  auto missing_media = stored;
  // The reference is well formed, but no payload has this digest, so the load fails instead of
  // returning the image without data.
  missing_media["output"]["content"][0]["media"]["reference"] = "agent-payload:" + std::string(64, 'a');
  EXPECT_FALSE(load(missing_media).has_value());
}

}  // namespace
}  // namespace morvane::journal
