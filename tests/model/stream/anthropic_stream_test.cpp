/*
 * Checks the decoder that turns Anthropic stream events into forwarded deltas and finished content
 * blocks. Each event changes a stream state, which gathers message id, model, stop reason, usage
 * and blocks by index. Text deltas, completed tool calls and the end of the message also go out
 * through a sink that numbers them. After the stream the blocks are finished in the order they
 * were opened, giving the content to replay. Small hand-written events cover the edge cases, and
 * recorded streams then run through the same path.
 */
#include "model/stream/anthropic_stream.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "fake_provider/fake_provider_server.hpp"

namespace morvane::model::anthropic_stream_test {
namespace {

using nlohmann::json;
using Text = ModelStreamDelta::TextDelta;
using Call = ModelStreamDelta::ToolCall;
using Done = ModelStreamDelta::Done;

// Number and delta are kept together, so comparing two lists checks content, order and numbering
// at once.
struct Forwarded {
  std::uint64_t sequence;
  ModelStreamDelta delta;
  bool operator==(const Forwarded&) const = default;
};

// The item is the block index as text: a delta of block 1 carries "1".
Forwarded text(std::uint64_t sequence, std::string delta, std::string item) {
  return {sequence, ModelStreamDelta{Text{std::move(delta), std::move(item)}}};
}

Forwarded call(std::uint64_t sequence, std::string name, std::optional<std::string> id, json arguments,
               std::string item) {
  return {sequence,
          ModelStreamDelta{Call{ModelToolCall{std::move(name), std::move(id), std::nullopt, std::move(arguments)},
                                std::move(item)}}};
}

Forwarded done(std::uint64_t sequence) { return {sequence, ModelStreamDelta{Done{}}}; }

// Connects a sink to a list of forwarded deltas and gives each test a new state. Tests feed
// events, then look at the list, the state or the finished blocks.
class AnthropicStreamTest : public ::testing::Test {
 protected:
  // The callback captures the fixture and reads its members when it is called, so a test can
  // switch on failure after construction.
  AnthropicStreamTest() {
    sink.target.run_id = "run-1";
    sink.target.emit = [this](std::uint64_t sequence, const ModelStreamDelta& delta) -> std::expected<void, std::string> {
      // Fails before recording, so a refused delta does not show up in the forwarded list.
      if (fail_emit) return std::unexpected(std::string("front end gone"));
      forwarded.push_back({sequence, delta});
      return {};
    };
  }

  // Events named after their "type", as the provider sends them.
  std::expected<void, std::string> feed(const std::string& data) {
    // This parse throws on malformed text and the name lookup needs an object, so events that
    // break either rule must go through feed_unnamed.
    const auto parsed = json::parse(data);
    return parse_anthropic_stream_event(state, SseEvent{data, parsed.value("type", std::string())});
  }
  // Passes data and name on untouched, which allows invalid JSON, a missing name, or a name that
  // disagrees with the type in the data.
  std::expected<void, std::string> feed_unnamed(std::string data, std::optional<std::string> name = std::nullopt) {
    return parse_anthropic_stream_event(state, SseEvent{std::move(data), std::move(name)});
  }
  void feed_ok(const std::string& data) {
    // The assertion in this helper returns from the helper alone; a test goes on with its next
    // line after a failure here.
    auto result = feed(data);
    ASSERT_TRUE(result.has_value()) << result.error();
  }

  // Walks the blocks in the order they were opened, which need not be index order. A block that
  // cannot be finished is reported and leaves a null, so later entries keep their positions.
  std::vector<json> finished() {
    std::vector<json> out;
    for (const auto index : state.block_order) {
      auto block = finish_anthropic_stream_block(state.blocks.at(index));
      EXPECT_TRUE(block.has_value()) << block.error();
      out.push_back(block.value_or(json()));
    }
    return out;
  }

  // Declared before the state, which is constructed with it; members are initialized in
  // declaration order.
  TurnStreamSink sink;
  AnthropicStreamState state{sink, "body-model"};
  std::vector<Forwarded> forwarded;
  bool fail_emit = false;
};

TEST_F(AnthropicStreamTest, IgnoresBlankUntypedAndUnlistedEvents) {
  // Pairs of data and event name. Blank data is skipped even under message_stop, and an error
  // object named "ping" is ignored because the name decides.
  const std::vector<std::pair<std::string, std::optional<std::string>>> events = {
      {"", "message_stop"},
      {" \n ", std::nullopt},
      {"[DONE]", "error"},
      {R"({"delta":{"type":"text_delta","text":"x"}})", std::nullopt},
      {R"({"type":"ping"})", std::nullopt},
      {R"({"type":"error","message":"x"})", "ping"},
      {R"([1,2])", std::nullopt},
      {R"("text")", "content_block_delta"},
  };
  for (const auto& [data, name] : events) {
    SCOPED_TRACE(data);
    auto result = feed_unnamed(data, name);
    EXPECT_TRUE(result.has_value()) << result.error();
  }
  EXPECT_TRUE(forwarded.empty());
  EXPECT_EQ(sink.sequence, 0u);
  EXPECT_TRUE(state.usage.empty());
  // An untyped delta under an event name still opens block 0.
  EXPECT_EQ(state.block_order, std::vector<std::uint64_t>{0});
}

TEST_F(AnthropicStreamTest, InvalidJsonAndErrorEventsEndTheStream) {
  auto bad = feed_unnamed("{\"type\":", "content_block_delta");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("Streaming event was invalid JSON: ")) << bad.error();
  // The fixed prefix must be followed by some detail from the parser, whose wording is left open.
  EXPECT_GT(bad.error().size(), std::string_view("Streaming event was invalid JSON: ").size());

  // The message is looked for in three steps: a string inside error, then one at the top level,
  // then a fixed text. The number 5 is passed over in favour of "outer", but an empty string
  // counts as found.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", "Overloaded"},
      {R"({"type":"error","error":{"message":5},"message":"outer"})", "outer"},
      {R"({"type":"error","error":{"message":""}})", ""},
      {R"({"type":"error"})", "Unknown Anthropic streaming error"},
  };
  for (const auto& [data, message] : errors) {
    SCOPED_TRACE(data);
    auto result = feed(data);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), message);
  }
}

TEST_F(AnthropicStreamTest, EventNameWinsOverJsonType) {
  // Handled as message_start: the id is taken from the message and no end is forwarded, although
  // the type says message_stop.
  feed_unnamed(R"({"type":"message_stop","message":{"id":"m1"}})", "message_start");
  EXPECT_EQ(state.message_id, "m1");
  EXPECT_TRUE(forwarded.empty());
  feed_unnamed(R"({"type":"message_start"})", std::nullopt);
  EXPECT_EQ(state.message_id, "m1");  // no "message": ignored
  feed_unnamed(R"({"type":"message_stop"})");
  // The end of the message gets number 1, because events that forward nothing use up no number.
  EXPECT_EQ(forwarded, std::vector<Forwarded>{done(1)});
  // An end marker alone does not count as streamed output; the flag is set in the test below,
  // where text and tool calls go out.
  EXPECT_FALSE(sink.streamed);
}

TEST_F(AnthropicStreamTest, MessageEventsGatherIdModelStopReasonAndUsage) {
  feed_ok(R"({"type":"message_start","message":{"id":"msg_1","model":"claude-x","usage":{"input_tokens":5,"output_tokens":1}}})");
  EXPECT_EQ(state.message_id, "msg_1");
  EXPECT_EQ(state.model, "claude-x");
  // Usage is merged member by member: output_tokens goes from 1 to 9 while input_tokens keeps its
  // 5 from the start event.
  feed_ok(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9}})");
  // A null stop reason must not wipe out the one already received, and usage that is not an object
  // is ignored in the same way.
  feed_ok(R"({"type":"message_delta","delta":{"stop_reason":null}})");
  feed_ok(R"({"type":"message_delta","usage":"none"})");
  EXPECT_EQ(state.stop_reason, "end_turn");
  EXPECT_EQ(state.usage, json::parse(R"({"input_tokens":5,"output_tokens":9})"));
  feed_ok(R"({"type":"message_start","message":{"id":7,"model":8}})");
  // A new message whose id is not a string clears the old id, yet a model that is not a string
  // leaves the earlier model in place.
  EXPECT_FALSE(state.message_id.has_value());
  EXPECT_EQ(state.model, "claude-x");
}

TEST_F(AnthropicStreamTest, TextThinkingAndToolBlocks) {
  feed_ok(R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})");
  feed_ok(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})");
  feed_ok(R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"c2ln"}})");
  // Signature pieces are appended as they come, "c2ln" and "+/==" giving "c2ln+/==". Thinking and
  // signature go into the block and are not forwarded.
  feed_ok(R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"+/=="}})");
  feed_ok(R"({"type":"content_block_stop","index":0})");
  EXPECT_TRUE(forwarded.empty());
  feed_ok(R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})");
  feed_ok(R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"He"}})");
  // An empty text delta is still forwarded and takes number 2, so the next piece is number 3.
  feed_ok(R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":""}})");
  feed_ok(R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"llo"}})");
  feed_ok(R"({"type":"content_block_stop","index":1})");
  feed_ok(R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_1","name":"read","input":{}}})");
  // Argument pieces are not valid JSON on their own. They are joined, then parsed at the stop,
  // which is when the call is forwarded.
  feed_ok(R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"path\":"}})");
  feed_ok(R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":" \"/x\"}"}})");
  feed_ok(R"({"type":"content_block_stop","index":2})");
  // No argument pieces follow, so the input from the start event is used as it stands.
  feed_ok(R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"toolu_2","name":"noargs","input":{"k":1}}})");
  feed_ok(R"({"type":"content_block_stop","index":3})");
  feed_ok(R"({"type":"content_block_start","index":4,"content_block":{"type":"tool_use","name":"blank"}})");
  // Pieces made up of blanks count as an empty object, which becomes the input even though the
  // start event had none.
  feed_ok(R"({"type":"content_block_delta","index":4,"delta":{"type":"input_json_delta","partial_json":"  "}})");
  feed_ok(R"({"type":"content_block_stop","index":4})");
  // With neither name nor input the call is still forwarded, with an empty name and null
  // arguments.
  feed_ok(R"({"type":"content_block_start","index":5,"content_block":{"type":"tool_use","id":"toolu_3"}})");
  feed_ok(R"({"type":"content_block_stop","index":5})");
  feed_ok(R"({"type":"message_stop"})");

  const std::vector<Forwarded> expected = {
      text(1, "He", "1"),
      text(2, "", "1"),
      text(3, "llo", "1"),
      call(4, "read", "toolu_1", json{{"path", "/x"}}, "2"),
      call(5, "noargs", "toolu_2", json{{"k", 1}}, "3"),
      call(6, "blank", std::nullopt, json::object(), "4"),
      call(7, "", "toolu_3", nullptr, "5"),
      done(8),
  };
  EXPECT_EQ(forwarded, expected);
  EXPECT_EQ(sink.sequence, 8u);
  EXPECT_TRUE(sink.streamed);

  EXPECT_EQ(finished(), (std::vector<json>{
                            json::parse(R"({"type":"thinking","thinking":"hm","signature":"c2ln+/=="})"),
                            json::parse(R"({"type":"text","text":"Hello"})"),
                            json::parse(R"({"type":"tool_use","id":"toolu_1","name":"read","input":{"path":"/x"}})"),
                            json::parse(R"({"type":"tool_use","id":"toolu_2","name":"noargs","input":{"k":1}})"),
                            json::parse(R"({"type":"tool_use","name":"blank","input":{}})"),
                            json::parse(R"({"type":"tool_use","id":"toolu_3"})"),
                        }));
}

TEST_F(AnthropicStreamTest, BlockIndexesAndOrder) {
  // A delta without a start opens an empty block; finishing gives no "type".
  feed_ok(R"({"type":"content_block_delta","index":3,"delta":{"type":"text_delta","text":"a"}})");
  EXPECT_EQ(state.blocks.at(3).type, "text");
  // Without an index a start takes the next free number, a stop looks at 0.
  feed_ok(R"({"type":"content_block_start","index":-1,"content_block":{"type":"tool_use","id":"t","name":"n"}})");
  // An index of -1 is treated as missing. With block 3 already open, the start takes number 1,
  // neither 0 nor 4.
  EXPECT_TRUE(state.blocks.contains(1));
  // No block 0 exists yet, so this stop does nothing; it does not fall back to the block opened
  // last.
  feed_ok(R"({"type":"content_block_stop"})");
  EXPECT_TRUE(forwarded.size() == 1u);
  // Once block 0 exists, the same stop without an index finds it and forwards its call as number
  // 2.
  feed_ok(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t0","name":"zero"}})");
  feed_ok(R"({"type":"content_block_stop"})");
  ASSERT_EQ(forwarded.size(), 2u);
  EXPECT_EQ(forwarded[1], call(2, "zero", "t0", nullptr, "0"));
  // A second start replaces the block but keeps its place in the order.
  feed_ok(R"({"type":"content_block_start","index":3,"content_block":{"type":"text","text":"b"}})");
  EXPECT_EQ(state.block_order, (std::vector<std::uint64_t>{3, 1, 0}));
  // The replacement drops the text gathered before: the result is "b", not "ab".
  EXPECT_EQ(state.blocks.at(3).text, "b");

  AnthropicStreamState fresh(sink, "");
  parse_anthropic_stream_event(fresh, SseEvent{R"({"index":0,"delta":{"type":"text_delta","text":"x"}})",
                                               "content_block_delta"});
  auto block = finish_anthropic_stream_block(fresh.blocks.at(0));
  ASSERT_TRUE(block.has_value());
  // The type stays out because it is assumed while decoding and was never received, so the
  // replayed block does not claim it.
  EXPECT_EQ(*block, json::parse(R"({"text":"x"})"));
}

TEST_F(AnthropicStreamTest, BadToolInputFailsAtTheStopAndWhenFinishing) {
  feed_ok(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"n","input":{}}})");
  feed_ok(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})");
  // The joined input breaks off after the key. The error comes at the stop, since an unfinished
  // piece is normal until then.
  auto stop = feed(R"({"type":"content_block_stop","index":0})");
  ASSERT_FALSE(stop.has_value());
  EXPECT_TRUE(stop.error().starts_with("Anthropic tool_use input was invalid JSON: ")) << stop.error();
  // Finishing parses the input again and must give the very same message, so it does not matter
  // which of the two a caller meets first.
  auto finish = finish_anthropic_stream_block(state.blocks.at(0));
  ASSERT_FALSE(finish.has_value());
  EXPECT_EQ(finish.error(), stop.error());
  EXPECT_TRUE(forwarded.empty());

  AnthropicStreamBlock odd;
  odd.type = "text";
  // Finishing a text block writes into its raw JSON, which must therefore be an object. The
  // redacted_thinking type returns the raw value unchanged, even an array.
  odd.raw = json::array();
  auto refused = finish_anthropic_stream_block(odd);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Anthropic streamed content block is not a JSON object.");
  odd.type = "redacted_thinking";
  EXPECT_EQ(finish_anthropic_stream_block(odd), json::array());
}

TEST_F(AnthropicStreamTest, FailedForwardEndsTheEventAfterTheChange) {
  fail_emit = true;
  // Succeeds although the callback is set to fail, because opening a text block forwards nothing.
  feed_ok(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  auto result = feed(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "front end gone");
  // The text is stored and the number taken before the callback runs, and neither is undone when
  // it fails.
  EXPECT_EQ(state.blocks.at(0).text, "x");
  EXPECT_EQ(sink.sequence, 1u);
}

TEST_F(AnthropicStreamTest, HelperReaders) {
  // Blank text means a tool call without arguments and gives an empty object; other text is parsed
  // and may be any JSON value.
  EXPECT_EQ(anthropic_tool_input_json(" \n"), json::object());
  EXPECT_EQ(anthropic_tool_input_json(" [1] "), json::array({1}));
  // A null pointer stands for a block that had no start event: it gives the default block with
  // null raw JSON.
  const auto block = anthropic_stream_block(nullptr);
  EXPECT_EQ(block, AnthropicStreamBlock{});
  EXPECT_TRUE(block.raw.is_null());
  const json start = json::parse(R"({"type":"tool_use","id":5,"name":"n","text":"t","input":{}})");
  const auto typed = anthropic_stream_block(&start);
  EXPECT_EQ(typed.type, "tool_use");
  EXPECT_EQ(typed.text, "t");
  // An id that is not a string is left out of the typed field, but the raw JSON still has it.
  EXPECT_FALSE(typed.id.has_value());
  EXPECT_EQ(typed.name, "n");
  EXPECT_EQ(typed.raw, start);
}

TEST_F(AnthropicStreamTest, ServerToolInputIsKeptForReplay) {
  std::ifstream in(testing::recordings_folder() / "anthropic-messages/anthropic-tool-search-regex.1.chunks.txt");
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    feed_ok(line);
    // Stops after the first message. The recording goes on with a second one, whose block 0 would
    // replace the server tool block checked here.
    if (json::parse(line)["type"] == "message_stop") break;
  }
  const auto content = finished();
  // Ends the test if the recording could not be read, before the entries below are accessed.
  ASSERT_EQ(content.size(), 4u);
  EXPECT_EQ(content[0], json::parse(R"({"type":"server_tool_use","id":"srvtoolu_01TFsKhwiJYqVMitK2XGtH87",
      "name":"tool_search_tool_regex","caller":{"type":"direct"},
      "input":{"pattern":"weather|SF|San Francisco|forecast|temperature|climate","limit":10}})"));
  EXPECT_EQ(content[3]["input"], json::parse(R"({"location":"San Francisco, CA"})"));
  ASSERT_EQ(forwarded.size(), 10u);  // 8 text deltas, the tool call, done
  // Number 9 sits at position 8 because numbering starts at 1. It is the client tool in block 3;
  // the server tool input in block 0 is not forwarded as a call.
  EXPECT_EQ(forwarded[8], call(9, "get_temp_data", "toolu_01UmPwkecewaEpMupy2ywk8b",
                               json{{"location", "San Francisco, CA"}}, "3"));
}

// Every recorded stream decodes: text deltas numbered from 1, tool calls with
// ids and arguments, usage, thinking with its signature kept verbatim.
TEST_F(AnthropicStreamTest, EveryRecordedStreamDecodes) {
  struct Expected {
    std::string text;                // the whole streamed text
    std::vector<ModelToolCall> calls;
    std::size_t blocks;
    // The output_tokens value left after the last usage update of the stream.
    json usage_output;
  };
  // Keyed by file name because directory iteration has no fixed order. The last entry is a
  // placeholder: that file is checked in a branch of its own but must be found and counted.
  const std::map<std::string, Expected> expectations = {
      {"anthropic-text.chunks.txt",
       {"Hello! I'm doing well, thank you for asking. How are you doing today? Is there anything I can help you "
        "with?",
        {},
        1,
        30}},
      {"anthropic-clear-thinking.1.chunks.txt", {"925 ÷ 5 = 185", {}, 2, 53}},
      {"anthropic-json-tool.1.chunks.txt",
       {"",
        {ModelToolCall{"json", "toolu_01KFbKqPYSuAKujiL6mTfzYA", std::nullopt,
                       json::parse(R"({"elements":[{"location":"San Francisco","temperature":58,"condition":"sunny"}]})")}},
        1,
        47}},
      {"anthropic-message-delta-input-tokens.chunks.txt", {"pong", {}, 1, 2}},
      {"anthropic-refusal.chunks.txt", {"", {}, 0, 5}},
      {"anthropic-tool-no-args.chunks.txt",
       {"I'll update the issue list for you.",
        {ModelToolCall{"updateIssueList", "toolu_01QE1WLsSVp5hy5Q3GmGTmjP", std::nullopt, json::object()}},
        2,
        48}},
      {"anthropic-tool-search-regex.1.chunks.txt", {}},
  };
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(testing::recordings_folder() / "anthropic-messages")) {
    const auto file = entry.path().filename().string();
    if (!file.ends_with(".chunks.txt")) continue;
    SCOPED_TRACE(file);
    ++seen;
    // A new sink for each recording makes the numbers start at 1 again.
    TurnStreamSink stream_sink;
    std::vector<ModelStreamDelta> deltas;
    std::vector<std::uint64_t> numbers;
    stream_sink.target.emit = [&](std::uint64_t sequence, const ModelStreamDelta& delta) -> std::expected<void, std::string> {
      numbers.push_back(sequence);
      deltas.push_back(delta);
      return {};
    };
    AnthropicStreamState stream(stream_sink, "");
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      const auto type = json::parse(line).at("type").get<std::string>();
      auto result = parse_anthropic_stream_event(stream, SseEvent{line, type});
      ASSERT_TRUE(result.has_value()) << result.error();
    }
    // Numbers must run without gaps or repeats, so that a receiver can tell a lost delta from a
    // finished stream.
    for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], i + 1);
    ASSERT_FALSE(deltas.empty());
    EXPECT_TRUE(std::holds_alternative<Done>(deltas.back().value));
    EXPECT_TRUE(stream.message_id.has_value());
    EXPECT_TRUE(stream.stop_reason.has_value());
    EXPECT_TRUE(stream.usage.contains("input_tokens"));

    std::map<std::string, std::string> texts;
    std::vector<ModelToolCall> calls;
    for (const auto& delta : deltas) {
      if (const auto* piece = std::get_if<Text>(&delta.value)) {
        // Pieces are joined per block, since one message may hold several text blocks.
        texts[piece->item_id.value_or("")] += piece->delta;
      } else if (const auto* tool = std::get_if<Call>(&delta.value)) {
        calls.push_back(tool->call);
      }
    }
    std::vector<json> content;
    for (const auto index : stream.block_order) {
      auto block = finish_anthropic_stream_block(stream.blocks.at(index));
      ASSERT_TRUE(block.has_value()) << block.error();
      content.push_back(*block);
    }
    const auto expected = expectations.find(file);
    // A recording without an entry fails here, so adding a file to the folder calls for an
    // expectation as well.
    ASSERT_NE(expected, expectations.end());
    if (file == "anthropic-tool-search-regex.1.chunks.txt") {
      // Two turns in one recording: the second message's block 0 replaces
      // the first one's server tool call; only the client tool call is
      // forwarded.
      EXPECT_EQ(calls, (std::vector<ModelToolCall>{ModelToolCall{"get_temp_data", "toolu_01UmPwkecewaEpMupy2ywk8b",
                                                                 std::nullopt, json{{"location", "San Francisco, CA"}}}}));
      ASSERT_EQ(content.size(), 4u);
      EXPECT_EQ(content[0]["type"], "text");
      EXPECT_EQ(content[1]["content"]["tool_references"][0]["tool_name"], "get_temp_data");
      EXPECT_EQ(texts["2"], "Great! I found a weather tool. Let me get the current weather data for San Francisco.");
      // The general checks below compare against the placeholder entry, so they are skipped for
      // this file.
      continue;
    }
    std::string all_text;
    // The map sorts item ids as text, which matches block order as long as the indexes have one
    // digit.
    for (const auto& [item, whole] : texts) all_text += whole;
    EXPECT_EQ(all_text, expected->second.text);
    EXPECT_EQ(calls, expected->second.calls);
    EXPECT_EQ(content.size(), expected->second.blocks);
    EXPECT_EQ(stream.usage["output_tokens"], expected->second.usage_output);
    if (file == "anthropic-clear-thinking.1.chunks.txt") {
      EXPECT_EQ(content[0]["type"], "thinking");
      EXPECT_EQ(content[0]["thinking"], "The previous result was 925. Now I need to divide that by 5.\n\n925 ÷ 5 = 185");
      // Compared character for character, because the signature is replayed to the provider and
      // has to match what it sent.
      EXPECT_EQ(content[0]["signature"],
                "EvQBCkYICxgCKkAxhD4NUKFzudtZ6NzbZdEiBACIScTzqjPViM596iWLZIk4EFKYYBj3B6Ptl3b0dcQv/"
                "VeJBNbejNWIWRBn+KPNEgz6HWtKx7p+QRgKsEoaDGjsiqfht7gTRFYHiyIwD1VSmNqHxv3wy8KEMP+LYb/"
                "TC4UH3H97tuoaADARFFcA0phdfxnzKQxFnc9lwY+dKlzUsaKSUAFeu1bDL5ikZJ1vL0Fkz6JjoFke0L/"
                "wOJRIUDUlDUOFJ1tZ3ea7g6LGE/5hwuvWgLwewdcm64d+43l7F57XrOmqNd6flI2K/oPr/4yzNgvi/EhT6Ca17BgB");
    }
  }
  // Catches the opposite gap: an expectation whose recording is absent from the folder would
  // otherwise go unnoticed.
  EXPECT_EQ(seen, expectations.size());
}

}  // namespace
}  // namespace morvane::model::anthropic_stream_test
