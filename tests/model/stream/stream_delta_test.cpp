/*
 * Pins how stream deltas are numbered and handed to a watcher, and how the JSON helpers read one
 * event's payload. The first tests drive next_delta_sequence with a sink whose emit callback is
 * either supplied by the test or left empty, then look at the sink's counter and its streamed
 * flag. The rest feed literal text and JSON values to the parsing, id and merge helpers.
 */
#include "model/stream/stream_delta.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace morvane::model::stream_delta_test {
namespace {

struct Seen {
  std::uint64_t sequence;
  std::string kind;
};

TEST(StreamDelta, NumbersFromOneAndMarksOnlyTextAndCallsAsStreamed) {
  std::vector<Seen> seen;
  TurnStreamSink sink;
  sink.target.emit = [&](std::uint64_t sequence, const ModelStreamDelta& delta) -> std::expected<void, std::string> {
    seen.push_back({sequence, std::string(stream_delta_kind(delta))});
    return {};
  };
  // Done goes first: after a text delta the flag would already be true, and the check below could
  // not show that Done leaves it alone.
  ASSERT_TRUE(next_delta_sequence(sink, {ModelStreamDelta::Done{}}));
  EXPECT_FALSE(sink.streamed);
  ASSERT_TRUE(next_delta_sequence(sink, {ModelStreamDelta::TextDelta{"a", std::nullopt}}));
  EXPECT_TRUE(sink.streamed);
  ASSERT_TRUE(next_delta_sequence(sink, {ModelStreamDelta::ToolCall{}}));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].sequence, 1u);
  EXPECT_EQ(seen[0].kind, "message_done");
  EXPECT_EQ(seen[1].kind, "text_delta");
  EXPECT_EQ(seen[2].sequence, 3u);
  EXPECT_EQ(seen[2].kind, "tool_call");
  EXPECT_EQ(sink.sequence, 3u);
}

TEST(StreamDelta, SequenceSaturatesAndEmitFailureIsReturned) {
  TurnStreamSink sink;
  sink.sequence = std::numeric_limits<std::uint64_t>::max();
  sink.target.emit = [](std::uint64_t, const ModelStreamDelta&) -> std::expected<void, std::string> {
    return std::unexpected("emit failed");
  };
  // Starting at the maximum, a wrapping increment would show as 0 below. The flag is still set
  // although emit fails.
  const auto result = next_delta_sequence(sink, {ModelStreamDelta::TextDelta{"x", "0"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "emit failed");
  EXPECT_EQ(sink.sequence, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(sink.streamed);
}

TEST(StreamDelta, NoWatcherIsSuccess) {
  TurnStreamSink sink;
  EXPECT_TRUE(next_delta_sequence(sink, {ModelStreamDelta::Done{}}));
  EXPECT_EQ(sink.sequence, 1u);
}

TEST(StreamEventJson, BlankAndDoneAreIgnoredBadJsonIsAnError) {
  // Blank text and the [DONE] marker give a successful result holding an empty optional, so a
  // caller has two layers to test.
  for (const char* data : {"", "  \n", "[DONE]", " [DONE] "}) {
    const auto parsed = stream_event_json(data);
    ASSERT_TRUE(parsed) << data;
    EXPECT_FALSE(parsed->has_value()) << data;
  }
  const auto value = stream_event_json(" 7 ");
  ASSERT_TRUE(value && value->has_value());
  EXPECT_EQ(**value, 7);
  EXPECT_FALSE(stream_event_json("{\"a\":"));
}

TEST(StreamEventJson, ItemIdTakesTheFirstPresentMemberOnlyWhenText) {
  using nlohmann::json;
  EXPECT_EQ(stream_event_item_id(json{{"id", "c"}, {"output_item_id", "b"}}), "b");
  // item_id is present but a number, so the lookup ends with nothing instead of going on to the
  // textual id.
  EXPECT_EQ(stream_event_item_id(json{{"item_id", 4}, {"id", "c"}}), std::nullopt);
  EXPECT_EQ(stream_event_item_id(json::array()), std::nullopt);
  EXPECT_EQ(stream_json_id(std::nullopt, json{{"id", "fc_1"}}), "fc_1");
  EXPECT_EQ(stream_json_id("x", json{{"id", "fc_1"}}), "x");
  json target = json::object({{"a", 1}, {"b", 2}});
  const json extra = {{"b", 3}, {"c", 4}};
  merge_json_object(target, &extra);
  EXPECT_EQ(target, (json{{"a", 1}, {"b", 3}, {"c", 4}}));
  const json not_object = 5;
  // A source that is null or not an object leaves the target's three members as they were.
  merge_json_object(target, &not_object);
  merge_json_object(target, nullptr);
  EXPECT_EQ(target.size(), 3u);
}

}  // namespace
}  // namespace morvane::model::stream_delta_test
