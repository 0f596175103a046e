/*
 * Checks how media bytes enter a session's payload store, come back out and move to another
 * session. The fixture creates sessions s1 and s2 and wraps storing and loading in one job each.
 * Tests store bytes and load them by reference, then send native messages through the same journal
 * call in both directions: base64 to stored reference, and reference back to base64. The last
 * tests copy payloads from s1 to s2 through an attachment snapshot and through a resolved message.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "journal_fixture.hpp"
#include "utils/base64.hpp"
#include "utils/payload_digest.hpp"

namespace morvane::journal {
namespace {

using testing::JournalTest;
using testing::kPngBase64;
using testing::kPngBytes;
using testing::kPngDigest;

class JournalPayloads : public JournalTest {
 protected:
  void SetUp() override {
    // The base class must open the database before sessions can be inserted.
    JournalTest::SetUp();
    make_session("s1");
    make_session("s2");
  }
  std::expected<MediaRef, std::string> store(std::string session, std::string mime, std::string bytes) {
    return write([=](db::Transaction& tx) { return journal_store_payload(tx, session, mime, bytes); });
  }
  std::expected<LoadedPayload, std::string> load(std::string session, std::string reference) {
    return read([=](db::Transaction& tx) { return journal_load_payload(tx, session, reference); });
  }
};

TEST_F(JournalPayloads, StoredOncePerSessionAndVerifiedOnEveryRead) {
  auto first = store("s1", "image/png", kPngBytes);
  auto again = store("s1", "image/png", kPngBytes);
  auto jpeg = store("s1", "image/jpeg", kPngBytes);
  auto other = store("s2", "image/png", kPngBytes);
  ASSERT_TRUE(first && again && jpeg && other);
  // The reference is a fixed prefix followed by the digest, so equal content can be recognised
  // from the reference alone.
  EXPECT_EQ(first->reference, "agent-payload:" + std::string(kPngDigest));
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(other->reference, first->reference);
  EXPECT_NE(jpeg->reference, first->reference);
  // Three stores into s1 leave two rows: the repeated PNG shares a row, while the JPEG type makes
  // its own. The copy in s2 has the same reference but a separate row.
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_payloads WHERE session_id='s1'"), 2);
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_payloads WHERE session_id='s2'"), 1);
  // Zero bytes are a valid payload, and a MIME type may carry a parameter.
  auto empty = store("s1", "text/plain; charset=utf-8", "");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(empty->size_bytes, 0u);

  auto loaded = load("s1", first->reference);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->mime_type, "image/png");
  EXPECT_EQ(loaded->base64, kPngBase64);

  // The full prefix with an empty digest passes the format check and fails only in the lookup. The
  // shortened prefix below is refused as a malformed reference, so the two errors differ.
  auto bare = load("s1", "agent-payload:");
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error(), "context.recoverable: immutable media snapshot unavailable: Query returned no rows");
  EXPECT_EQ(load("s1", "agent-payloa").error(), "context.recoverable: invalid payload reference");

  // The trigger is dropped first so that the UPDATE can change stored bytes. The row keeps its old
  // digest but now holds a single zero byte, so the next load must notice the mismatch.
  ASSERT_TRUE(exec("DROP TRIGGER agent_payload_immutable; UPDATE agent_payloads SET bytes=x'00' "
                   "WHERE mime_type='image/png' AND session_id='s1'")
                  .has_value());
  EXPECT_EQ(load("s1", first->reference).error(), "context.recoverable: immutable media snapshot checksum mismatch");
}

TEST_F(JournalPayloads, MimeTypeRule) {
  // Accepted types have text on both sides of a slash, and a second slash or a parameter is
  // allowed. Refused are a missing slash, an empty half, a leading space, a comma-separated list,
  // an empty string and a non-ASCII letter.
  const std::pair<std::string, bool> cases[] = {
      {"image/png", true},    {"text/plain; charset=utf-8", true}, {"application/vnd.a/b", true},
      {"imagepng", false},    {"/png", false},                     {"image/", false},
      {" image/png", false},  {"image/png,text/plain", false},     {"", false},
      {"imäge/png", false},
  };
  for (const auto& [mime, ok] : cases) {
    auto stored = store("s1", mime, "x");
    EXPECT_EQ(stored.has_value(), ok) << mime;
    if (!ok) {
      EXPECT_EQ(stored.error(), "context.recoverable: invalid payload MIME type") << mime;
    }
  }
}

TEST_F(JournalPayloads, DecodingIsStrictAndBounded) {
  // The three inputs fail for different reasons: a line break inside the text, fifteen characters
  // where groups of four are needed, and the URL alphabet's "-" and "_".
  for (const std::string bad : {"iVBORw0K\nGgoAAAAN", "iVBORw0KGgoAAAA", "ab-_"}) {
    auto refused = write([&](db::Transaction& tx) { return journal_decode_media(tx, "s1", "image/png", bad); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("context.recoverable: invalid media encoding: ")) << refused.error();
  }
  // Zero bytes, one group past the limit; refused before it is decoded.
  const std::string huge((max_payload_bytes / 3 + 2) * 4, 'A');
  // The limit of 104857600 bytes divided by 3 gives 34952533 groups; two more make 34952535, or
  // 104857605 decoded bytes. That stays over the limit even if the last group were padded.
  auto too_large = write([&](db::Transaction& tx) { return journal_decode_media(tx, "s1", "text/plain", huge); });
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error(), "context.recoverable: media payload exceeds the 104857600-byte limit");
  // Neither the bad encodings nor the oversized text left a row behind.
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_payloads"), 0);
}

// The data argument is JSON rather than a string, so tests can pass base64 text, a stored
// reference object or a value of the wrong type.
model::Content gemini_message(nlohmann::json data) {
  return model::NativeContent{model::ModelMessageRole::Gemini,
                              {{"role", "model"},
                               {"parts", nlohmann::json::array({{{"inlineData", {{"mimeType", "image/png"},
                                                                                  {"data", std::move(data)}}}}})}},
                              {}};
}

TEST_F(JournalPayloads, NativeMediaSnapshotAndRender) {
  // With true, the call edits the message in place and stores the image, so it needs a write job.
  auto snapshot = write([](db::Transaction& tx) -> std::expected<model::Content, std::string> {
    auto message = gemini_message(kPngBase64);
    if (auto done = journal_media_data_url(tx, "s1", message, true); !done) return std::unexpected(done.error());
    return message;
  });
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  // Refers into snapshot, which must outlive it; the wrong_size case below starts as a copy of it.
  const auto& stored = std::get<model::NativeContent>(*snapshot).items["parts"][0]["inlineData"]["data"];
  EXPECT_EQ(stored, nlohmann::json::parse(R"({"mime_type":"image/png","reference":"agent-payload:)" +
                                          std::string(kPngDigest) + R"(","size_bytes":12})"));

  auto rendered = read([&](db::Transaction& tx) -> std::expected<model::Content, std::string> {
    // Rendering also edits its argument, so it works on a copy and the snapshot stays in reference
    // form.
    auto message = *snapshot;
    if (auto done = journal_media_data_url(tx, "s1", message, false); !done) return std::unexpected(done.error());
    return message;
  });
  ASSERT_TRUE(rendered.has_value()) << rendered.error();
  EXPECT_EQ(*rendered, gemini_message(kPngBase64));

  struct Case {
    model::Content message;
    std::string error;
  };
  nlohmann::json wrong_size = stored;
  // The stored payload has 12 bytes, so a claim of 13 must be refused even though the reference
  // itself resolves.
  wrong_size["size_bytes"] = 13;
  // Besides the wrong size, the cases have parts as an object instead of an array, and inline data
  // with no data member.
  const Case cases[] = {
      {gemini_message(wrong_size), "context.recoverable: native media metadata mismatch"},
      {model::NativeContent{model::ModelMessageRole::Gemini, {{"parts", nlohmann::json::object()}}, {}},
       "context.recoverable: invalid native media container"},
      {model::NativeContent{model::ModelMessageRole::Gemini,
                            {{"parts", nlohmann::json::array({{{"inlineData", {{"mimeType", "image/png"}}}}})}},
                            {}},
       "Native inline media has no data"},
  };
  for (const auto& c : cases) {
    auto failed = read([&](db::Transaction& tx) -> std::expected<void, std::string> {
      auto message = c.message;
      return journal_media_data_url(tx, "s1", message, false);
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), c.error);
  }
  // The number 5 is neither base64 text nor a reference object, and is refused in the storing
  // direction too.
  auto number = read([&](db::Transaction& tx) -> std::expected<void, std::string> {
    auto message = gemini_message(5);
    return journal_media_data_url(tx, "s1", message, true);
  });
  ASSERT_FALSE(number.has_value());
  EXPECT_TRUE(number.error().starts_with("context.recoverable: invalid native media reference: ")) << number.error();
}

TEST_F(JournalPayloads, AttachmentSnapshotCopiesItsPayloadIntoAnotherSession) {
  auto ref = store("s1", "image/png", kPngBytes);
  ASSERT_TRUE(ref.has_value());
  // The snapshot is a text message whose text is itself JSON; the payloadRef inside it tells the
  // copy which payload to bring along.
  const std::string payload = journal_encode_content(model::TextContent{
      model::ModelMessageRole::User, nlohmann::json{{"payloadRef", ref->reference}}.dump(), {}});
  auto copied = write([&](db::Transaction& tx) {
    return journal_copy_attachment_snapshot(tx, "s1", "s2", "attachment_snapshot", payload);
  });
  ASSERT_TRUE(copied.has_value()) << copied.error();
  // s2 held no payloads before, so this row can only come from the copy.
  EXPECT_EQ(query_text("SELECT digest FROM agent_payloads WHERE session_id='s2'"), kPngDigest);
  auto untouched = write([&](db::Transaction& tx) {
    return journal_copy_attachment_snapshot(tx, "s1", "s2", "attachment_snapshot",
                                            journal_encode_content(model::TextContent{}));
  });
  EXPECT_FALSE(untouched.has_value());  // an empty text is no JSON
}

}  // namespace
}  // namespace morvane::journal

namespace morvane::journal {
namespace {

TEST_F(JournalPayloads, ResolvedMessagesCarryTheirMediaIntoTheTargetSession) {
  auto resolved = write([](db::Transaction& tx) -> std::expected<model::Content, std::string> {
    auto message = gemini_message(kPngBase64);
    if (auto done = journal_media_data_url(tx, "s1", message, true); !done) return std::unexpected(done.error());
    // Runs in the same job as the snapshot, so it can find the payload that was just stored in s1.
    return journal_resolve_native_media(tx, "s1", "s2", message);
  });
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  // The native message comes back as a text message, while its image must now exist in s2 as well.
  EXPECT_TRUE(std::holds_alternative<model::TextContent>(*resolved));
  EXPECT_EQ(query_text("SELECT digest FROM agent_payloads WHERE session_id='s2'"), kPngDigest);
}

}  // namespace
}  // namespace morvane::journal
