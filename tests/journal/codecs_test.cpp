/*
 * Pins down the texts and keys that the journal derives from its values: session keys, hashes,
 * JSON texts and payload references. The expectations are literal strings, so a change in key
 * order, escaping or hashing fails here. Decoding is checked for its error text and for reading an
 * older stored form.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "journal/codecs.hpp"
#include "journal/payloads.hpp"
#include "journal/session_key.hpp"
#include "records/active_task.hpp"

namespace morvane::journal {
namespace {

JournalRun make_run(json::RunMode mode, std::string run_id, std::optional<std::string> conversation,
                    std::optional<std::string> process_run = std::nullopt) {
  JournalRun run;
  run.mode = mode;
  run.run_id = std::move(run_id);
  run.conversation_id = std::move(conversation);
  run.process_run_id = std::move(process_run);
  return run;
}

TEST(JournalSessionKey, FollowsTheRunKind) {
  struct Case {
    json::RunMode mode;
    std::string run_id;
    std::optional<std::string> conversation;
    std::string key;
  };
  // A process node takes its key from the run id even when it has a conversation: r2 in conv-1
  // gives "process:r2", not "conv-1".
  const Case cases[] = {
      {json::RunMode::Chat, "r1", "conv-1", "conv-1"},
      {json::RunMode::ProcessNode, "r2", "conv-1", "process:r2"},
      {json::RunMode::ProcessNode, "delegation:task-9", std::nullopt, "process:delegation:task-9"},
      {json::RunMode::Plan, "r3", std::nullopt, "run:r3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(journal_session_key(make_run(c.mode, c.run_id, c.conversation)), c.key);
  }
  // Unlike the key, the session id of a process node is its conversation, as long as no process
  // run is set; with one set there is no id.
  EXPECT_EQ(journal_session_id(make_run(json::RunMode::ProcessNode, "w", "parent-conv")),
            "parent-conv");
  EXPECT_EQ(journal_session_id(make_run(json::RunMode::ProcessNode, "n", "c", "process-run-1")), std::nullopt);
}

// These texts are stored across releases; they must never change.
TEST(JournalCodecs, GoldenTexts) {
  EXPECT_EQ(journal_event_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(journal_event_hash(R"({"a":1,"b":[true,null,"x"]})"),
            "eca8cfb31ab74533e1eb2f4c74d2d55dfe3c79ac704787e54be8647ea7777eb1");
  EXPECT_NE(journal_event_hash(R"({"a":1,"b":[true,null,"y"]})"), journal_event_hash(R"({"a":1,"b":[true,null,"x"]})"));

  nlohmann::json first = nlohmann::json::object();
  first["zeta"] = 1.5;
  first["alpha"] = nlohmann::json{{"y", "é\n"}, {"b", 1}};
  first["Beta"] = nullptr;
  nlohmann::json second = nlohmann::json::object();
  second["Beta"] = nullptr;
  second["alpha"] = nlohmann::json{{"b", 1}, {"y", "é\n"}};
  second["zeta"] = 1.5;
  // Both objects give this text although their members were added in different orders. Keys are
  // sorted by byte at each level, so "Beta" comes before "alpha"; the accented letter stays as it
  // is and the line break is escaped.
  const std::string golden = "{\"Beta\":null,\"alpha\":{\"b\":1,\"y\":\"é\\n\"},\"zeta\":1.5}";
  EXPECT_EQ(journal_json_text(first), golden);
  EXPECT_EQ(journal_json_text(second), golden);

  const std::vector<nlohmann::json> items{"a", nlohmann::json{{"k", 2}, {"a", false}}, 3};
  EXPECT_EQ(journal_encode_json(std::span<const nlohmann::json>(items)), "[\"a\",{\"a\":false,\"k\":2},3]");
  EXPECT_EQ(journal_encode_json(std::span<const nlohmann::json>()), "[]");
  EXPECT_EQ(journal_encode_json(std::optional<records::ActiveTask>()), "null");

  // The length 12 is passed because the bytes contain zeros; without it the string would end at
  // the first zero, after 8 bytes.
  const auto ref = payload_media_ref("image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0d", 12));
  EXPECT_EQ(ref.reference, "agent-payload:0b0d9283d1f04ed4c1553515bdcfd81d9c2ff3a026d906f847e3266da5a30a7a");
  EXPECT_EQ(ref.size_bytes, 12u);
}

TEST(JournalCodecs, DecodeFailuresCarryTheInvalidDataText) {
  const auto value = journal_decode_payload<nlohmann::json>("{\"a\":");
  ASSERT_FALSE(value.has_value());
  EXPECT_TRUE(value.error().starts_with("context.recoverable: invalid journal data: ")) << value.error();
  // This is valid JSON with an unknown kind, and it fails with the same prefix as the broken JSON
  // above.
  const auto content = journal_decode_payload<model::Content>("{\"kind\":\"nope\"}");
  ASSERT_FALSE(content.has_value());
  EXPECT_TRUE(content.error().starts_with("context.recoverable: invalid journal data: ")) << content.error();

  // The older untagged stored form is still read, and written back tagged.
  const auto old = journal_decode_payload<model::Content>(R"({"role":"User","content":"hi","media":[]})");
  ASSERT_TRUE(old.has_value()) << old.error();
  // The order here is kind, role, content, media, not the sorted order of journal_json_text.
  EXPECT_EQ(journal_encode_content(*old), R"({"kind":"text","role":"User","content":"hi","media":[]})");
}

}  // namespace
}  // namespace morvane::journal
