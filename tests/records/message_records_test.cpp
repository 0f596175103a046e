/*
 * Checks the reading and writing of message records, attachment drafts, command inputs and
 * checkpoint records. The same readers are used on JSON text and on in-memory values, and errors
 * carry a line and column only when text was read. Most tests turn on whether a member may be
 * missing, may be null or must lie in a number range. Records given as a list in member order are
 * covered too, and are written back as objects.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/checkpoint_records.hpp"
#include "records/command_inputs.hpp"
#include "records/message_attachment_draft.hpp"
#include "records/message_record.hpp"
#include "utils/json/codec.hpp"

namespace morvane::records {
namespace {

// The keys use snake_case, unlike the camelCase of MessageRecord below, and stand in the order
// they are written, because the round trip compares this text exactly.
constexpr std::string_view draft_text =
    R"({"id":"att","source_kind":"workspace_thread","source_id":null,"source_index":null,"display_name":"a.txt",)"
    R"("media_kind":"text","mime_type":"text/plain","size_bytes":-1,"sha256":"h","relative_path":"r/a.txt",)"
    R"("reference_url":"attachment://att","model_supported":true,"metadata_json":null,"created_at":"t"})";

TEST(MessageAttachmentDraft, AllFourteenKeys) {
  auto draft = json::from_json_text<MessageAttachmentDraft>(draft_text);
  ASSERT_TRUE(draft) << draft.error();
  // The size is signed and its range is not checked on reading, so a negative value comes through
  // as given.
  EXPECT_EQ(draft->size_bytes, -1);
  EXPECT_EQ(json::to_json_text(*draft), draft_text);

  // The draft is parsed to a value so that a single key can be taken out. The error then has no
  // position, as there is no text to point into.
  nlohmann::json without_url = nlohmann::json::parse(draft_text);
  without_url.erase("reference_url");
  auto missing = json::from_json_value<MessageAttachmentDraft>(without_url);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `reference_url`");
}

TEST(MessageRecord, AttachmentsDefaultAndRoundTrip) {
  // The missing agentName reads as null and the missing attachments as an empty list; both are
  // written out explicitly afterwards.
  auto message = json::from_json_text<MessageRecord>(
      R"({"id":"m","role":"user","kind":"user","content":"hi","createdAt":"t"})");
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(json::to_json_text(*message),
            R"({"id":"m","role":"user","kind":"user","agentName":null,"content":"hi","createdAt":"t",)"
            R"("attachments":[]})");
}

TEST(CommandInputs, CursorsAndPreviewOptions) {
  struct Case {
    std::string name;
    std::string error;  // empty: reads
    // The rows read different record types, so each one hides its type behind a function with a
    // common result.
    std::function<std::expected<void, std::string>()> read;
  };
  // Drops the value and keeps the error, which is all the table compares.
  const auto as_void = [](auto result) -> std::expected<void, std::string> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  // The number rows probe the limits of two types. maxDimension is an i32, so -1 and 2147483647
  // both read; pageNumber is unsigned, so -1 is refused. An empty object is a valid set of
  // options, yet the list [1] is not: a list cannot stop after its first member.
  const std::vector<Case> cases = {
      {"message cursor without createdAt", "missing field `createdAt`",
       [&] { return as_void(json::from_json_value<MessageCursor>(nlohmann::json{{"id", "m"}})); }},
      {"step cursor without startedAt", "missing field `startedAt`",
       [&] { return as_void(json::from_json_value<StepCursor>(nlohmann::json{{"id", "s"}})); }},
      {"attachment input", "",
       [&] { return as_void(json::from_json_value<MessageAttachmentInput>(nlohmann::json{{"path", "/a"}})); }},
      {"no options", "",
       [&] { return as_void(json::from_json_value<WorkspaceFilePreviewOptions>(nlohmann::json::object())); }},
      {"largest dimension", "",
       [&] {
         return as_void(
             json::from_json_value<WorkspaceFilePreviewOptions>(nlohmann::json{{"maxDimension", 2147483647}}));
       }},
      {"negative dimension", "",
       [&] { return as_void(json::from_json_value<WorkspaceFilePreviewOptions>(nlohmann::json{{"maxDimension", -1}})); }},
      {"dimension too large", "invalid value: integer `2147483648`, expected i32",
       [&] {
         // One more than the largest i32. The reader refuses it, where a plain narrowing
         // conversion would typically turn it into a negative number.
         return as_void(
             json::from_json_value<WorkspaceFilePreviewOptions>(nlohmann::json{{"maxDimension", 2147483648}}));
       }},
      {"negative page", "invalid value: integer `-1`, expected u64",
       [&] { return as_void(json::from_json_value<WorkspaceFilePreviewOptions>(nlohmann::json{{"pageNumber", -1}})); }},
      {"short positional options", "invalid length 1, expected struct WorkspaceFilePreviewOptions with 6 elements",
       [&] { return as_void(json::from_json_value<WorkspaceFilePreviewOptions>(nlohmann::json::array({1}))); }},
  };
  for (const auto& c : cases) {
    auto result = c.read();
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

TEST(CheckpointRecords, ArtifactMetadataNullIsWrittenBack) {
  // metadataJson is written as null and not left out, so this text comes back unchanged.
  auto artifact = json::from_json_text<RuntimeArtifact>(
      R"({"label":"l","artifactType":"file","path":"/p","status":"ok","metadataJson":null,"createdAt":"t"})");
  ASSERT_TRUE(artifact) << artifact.error();
  EXPECT_EQ(json::to_json_text(*artifact),
            R"({"label":"l","artifactType":"file","path":"/p","status":"ok","metadataJson":null,"createdAt":"t"})");
  // The list gives role, agentName, content and createdAt in that order. The null must be there to
  // hold the second place.
  auto message = json::from_json_text<RuntimeMessage>(R"(["user",null,"hi","t"])");
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(json::to_json_text(*message), R"({"role":"user","agentName":null,"content":"hi","createdAt":"t"})");
  // The list ends at index 1, where agentName belongs, and column 8 is its closing bracket.
  auto short_message = json::from_json_text<RuntimeMessage>(R"(["user"])");
  ASSERT_FALSE(short_message);
  EXPECT_EQ(short_message.error(), "invalid length 1, expected struct RuntimeMessage with 4 elements at line 1 column 8");
}

}  // namespace
}  // namespace morvane::records
