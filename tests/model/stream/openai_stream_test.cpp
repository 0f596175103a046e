/*
 * Runs OpenAI Responses stream events through parse_openai_responses_event and checks the deltas
 * sent on, the stored final response and the error texts. The state is built from a TurnStreamSink
 * and a provider; the sink numbers the deltas and hands them to a recording callback, and the
 * provider decides the label in error messages. Text and finished calls go out as they arrive, and
 * a completed event stores its response and then sends Done. Hand-written events cover the choice
 * between competing members, and recorded lines cover whole and cut-off streams.
 */
#include "model/stream/openai_stream.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "fake_provider/fake_provider_server.hpp"
#include "model/codecs/openai_responses_codec.hpp"

namespace morvane::model::openai_stream_test {
namespace {

using nlohmann::json;
using Text = ModelStreamDelta::TextDelta;
using Call = ModelStreamDelta::ToolCall;
using Done = ModelStreamDelta::Done;

// Number and content are compared together, so a delta that is right but sent under the wrong
// number still fails.
struct Forwarded {
  std::uint64_t sequence;
  ModelStreamDelta delta;
  bool operator==(const Forwarded&) const = default;
};

class OpenAiStreamTest : public ::testing::Test {
 protected:
  OpenAiStreamTest() {
    sink.target.run_id = "run-1";
    // Unlike a limit on one number, fail_emit refuses every delta while it is set, and a refused
    // delta is not recorded.
    sink.target.emit = [this](std::uint64_t sequence, const ModelStreamDelta& delta) -> std::expected<void, std::string> {
      if (fail_emit) return std::unexpected(std::string("front end gone"));
      forwarded.push_back({sequence, delta});
      return {};
    };
  }

  // Without a name the event's kind comes from the "type" member of its JSON; with one, the name
  // decides.
  std::expected<void, std::string> feed(std::string data, std::optional<std::string> name = std::nullopt) {
    return parse_openai_responses_event(state, SseEvent{std::move(data), std::move(name)});
  }

  // Has to be declared before state, which is initialised from it and keeps using it.
  TurnStreamSink sink;
  OpenAiStreamState state{sink, EndpointProvider::OpenAi};
  std::vector<Forwarded> forwarded;
  bool fail_emit = false;
};

// An item of nullopt means the event named no usable item id, which differs from an empty id.
Forwarded text(std::uint64_t sequence, std::string delta, std::optional<std::string> item) {
  return {sequence, ModelStreamDelta{Text{std::move(delta), std::move(item)}}};
}

TEST_F(OpenAiStreamTest, IgnoresBlankDoneUntypedAndUnlistedEvents) {
  // None of these is an error; each is passed over. Note that [DONE] under the name
  // response.completed does not count as a completed response, and that a fitting name does not
  // help when the data is an array or a bare string.
  const std::vector<std::pair<std::string, std::optional<std::string>>> events = {
      {"", "response.output_text.delta"},
      {"  \n\t ", std::nullopt},
      {"[DONE]", "response.completed"},
      {" [DONE] ", "error"},
      {R"({"delta":"x"})", std::nullopt},                                  // no type at all
      {R"({"type":7,"delta":"x"})", std::nullopt},                         // type not text
      {R"({"type":"response.created","response":{}})", std::nullopt},      // not listed
      {R"({"type":"response.output_text.delta","delta":5})", std::nullopt}, // delta not text
      {R"({"type":"response.output_item.done"})", std::nullopt},           // no item
      {R"({"type":"response.output_item.done","item":{"type":"message","id":"m"}})", std::nullopt},
      {R"({"type":"response.output_item.done","item":{"type":"reasoning","encrypted_content":"g"}})", std::nullopt},
      {R"({"type":"response.output_item.done","item":{"id":"x"}})", std::nullopt},
      {R"([1,2])", "response.output_text.delta"},
      {R"("text")", "response.output_item.done"},
  };
  for (const auto& [data, name] : events) {
    auto result = feed(data, name);
    // The message after << is built only when the check fails, so error() is not read from a
    // result that holds a value.
    EXPECT_TRUE(result) << data << ": " << result.error();
  }
  EXPECT_TRUE(forwarded.empty());
  EXPECT_EQ(sink.text_bytes, 0u);
  EXPECT_FALSE(state.completed_response);
  EXPECT_EQ(sink.sequence, 0u);
  EXPECT_FALSE(sink.streamed);
}

// Each delta carries only the piece from its own event: after "Hel" the third event sends "lo",
// not "Hello". The item id may come as item_id, output_item_id or id, and pieces of different
// items may be interleaved.
TEST_F(OpenAiStreamTest, GathersTextPerItemAndForwardsTheWholeTextSoFar) {
  ASSERT_TRUE(feed(R"({"type":"response.output_text.delta","delta":"Hel"})"));
  ASSERT_TRUE(feed(R"({"type":"response.output_text.delta","item_id":"a","delta":"One"})"));
  ASSERT_TRUE(feed(R"({"type":"response.output_text.delta","delta":"lo"})"));
  ASSERT_TRUE(feed(R"({"type":"response.output_text.delta","output_item_id":"b","delta":"Two"})"));
  // An empty piece is forwarded as well and takes number 5.
  ASSERT_TRUE(feed(R"({"type":"response.output_text.delta","id":"a","delta":""})"));
  ASSERT_TRUE(feed(R"({"type":"response.output_text.delta","item_id":"a","delta":" more"})"));
  // The first present id member decides: a number there means no item id.
  ASSERT_TRUE(feed(R"({"type":"response.output_text.delta","item_id":3,"id":"a","delta":"!"})"));
  const std::vector<Forwarded> expected = {
      text(1, "Hel", std::nullopt), text(2, "One", "a"),       text(3, "lo", std::nullopt),
      text(4, "Two", "b"),          text(5, "", "a"),          text(6, " more", "a"),
      text(7, "!", std::nullopt),
  };
  EXPECT_EQ(forwarded, expected);
  // Summed over all items: 3 + 3 + 2 + 3 + 0 + 5 + 1 = 17.
  EXPECT_EQ(sink.text_bytes, 17u);
  EXPECT_EQ(sink.sequence, 7u);
  EXPECT_TRUE(sink.streamed);
}

// The first event is typed as completed but named as text, so it is sent as text. The second is
// typed as text but has an unlisted name, so it is dropped; the type is not used as a fallback.
TEST_F(OpenAiStreamTest, TheEventNameWinsOverTheJsonType) {
  ASSERT_TRUE(feed(R"({"type":"response.completed","delta":"x"})", "response.output_text.delta"));
  ASSERT_TRUE(feed(R"({"type":"response.output_text.delta","delta":"y"})", "response.in_progress"));
  EXPECT_EQ(forwarded, (std::vector<Forwarded>{text(1, "x", std::nullopt)}));
  EXPECT_FALSE(state.completed_response);
}

// An item_id on the event itself goes before the id inside the item, as "outer" does over "fc_2".
// The inner id is used when there is no outer one, and an id that isn't text gives no item id
// while the call still goes out.
TEST_F(OpenAiStreamTest, ForwardsFinishedCallsWithTheirItemIds) {
  ASSERT_TRUE(feed(R"({"type":"response.output_item.done","item":{"type":"function_call","id":"fc_1",
      "call_id":"call_1","name":"read","arguments":"{\"path\":\"a\"}"}})"));
  ASSERT_TRUE(feed(R"({"type":"response.output_item.done","item_id":"outer","item":{"type":"function_call",
      "id":"fc_2","call_id":"call_2","name":"list","arguments":"{}"}})"));
  ASSERT_TRUE(feed(R"({"type":"response.output_item.done","item":{"type":"function_call","id":9,
      "call_id":"call_3","name":"x","arguments":"{}"}})"));
  ASSERT_EQ(forwarded.size(), 3u);
  const auto& first = std::get<Call>(forwarded[0].delta.value);
  EXPECT_EQ(first.item_id, "fc_1");
  EXPECT_EQ(first.call.name, "read");
  EXPECT_EQ(first.call.call_id, "call_1");
  // The arguments arrive as JSON text inside a string and are forwarded parsed.
  EXPECT_EQ(first.call.arguments, json({{"path", "a"}}));
  EXPECT_EQ(std::get<Call>(forwarded[1].delta.value).item_id, "outer");
  EXPECT_EQ(std::get<Call>(forwarded[2].delta.value).item_id, std::nullopt);
  EXPECT_EQ(forwarded[2].sequence, 3u);
  EXPECT_TRUE(sink.streamed);
}

// The item has no name, so decoding fails; the codec's message is passed on unchanged and nothing
// is forwarded.
TEST_F(OpenAiStreamTest, AnUndecodableCallEndsTheStreamWithTheCodecsText) {
  auto result = feed(R"({"type":"response.output_item.done","item":{"type":"function_call","call_id":"c",
      "arguments":"{}"}})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), function_call_name_error);
  EXPECT_TRUE(forwarded.empty());
}

TEST_F(OpenAiStreamTest, CompletedKeepsResponseElseDataElseTheWholeEventThenForwardsDone) {
  struct Case {
    const char* data;
    json stored;
  };
  // Presence decides, not content: a null response is still stored as null, and "data" is looked
  // at only when "response" is missing. With neither, the whole event is kept, its type included.
  const Case cases[] = {
      {R"({"type":"response.completed","response":{"id":"r1"},"data":1})", json{{"id", "r1"}}},
      {R"({"type":"response.completed","response":null})", json(nullptr)},
      {R"({"type":"response.completed","data":[1]})", json::array({1})},
      {R"({"type":"response.completed","x":1})", json{{"type", "response.completed"}, {"x", 1}}},
  };
  std::uint64_t sequence = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(feed(c.data));
    // Stops the test if nothing was stored, since the next line reads through the optional.
    ASSERT_TRUE(state.completed_response) << c.data;
    EXPECT_EQ(*state.completed_response, c.stored) << c.data;
    // All cases share one state, so the numbers run on from 1 to 4 and each stored response
    // replaces the one before.
    EXPECT_EQ(forwarded.back(), (Forwarded{++sequence, ModelStreamDelta{Done{}}}));
  }
  // The name alone makes this a completed event, so even a bare number is stored whole.
  ASSERT_TRUE(feed("7", "response.completed"));
  EXPECT_EQ(*state.completed_response, json(7));
  // Done does not count as streamed output, whereas text and calls set this flag.
  EXPECT_FALSE(sink.streamed);
}

// Doesn't use the fixture, because its state is fixed to one provider and the label has to vary
// here.
TEST(OpenAiStreamErrors, ErrorEventsFailWithTheProviderLabelAndMessage) {
  struct Case {
    EndpointProvider provider;
    const char* name;
    const char* data;
    const char* expected;
  };
  // The text is looked for in error.message, then error.description, then the top-level message,
  // and otherwise a fixed text is used. The first member present inside error decides: with
  // message 5 and description "d", the description is not tried and the top-level "m" is taken. An
  // error that isn't an object is skipped in the same way.
  const Case cases[] = {
      {EndpointProvider::OpenAi, "error", R"({"error":{"message":"quota","description":"d"}})",
       "OpenAI streaming response failed: quota"},
      {EndpointProvider::AzureOpenAi, "response.failed", R"({"error":{"description":"d"},"message":"m"})",
       "Azure OpenAI streaming response failed: d"},
      {EndpointProvider::OpenAi, "response.failed", R"({"error":{"message":5,"description":"d"},"message":"m"})",
       "OpenAI streaming response failed: m"},
      {EndpointProvider::OpenAi, "error", R"({"error":"flat","message":"own"})",
       "OpenAI streaming response failed: own"},
      {EndpointProvider::OpenAi, "response.incomplete", R"({"response":{"status":"incomplete"}})",
       "OpenAI streaming response failed: Unknown streaming model provider error"},
      {EndpointProvider::OpenAi, "error", R"({"error":{"message":5},"message":7})",
       "OpenAI streaming response failed: Unknown streaming model provider error"},
      {EndpointProvider::OpenAi, "error", "[]",
       "OpenAI streaming response failed: Unknown streaming model provider error"},
  };
  for (const auto& c : cases) {
    TurnStreamSink sink;
    OpenAiStreamState state(sink, c.provider);
    auto result = parse_openai_responses_event(state, SseEvent{c.data, std::string(c.name)});
    ASSERT_FALSE(result) << c.data;
    EXPECT_EQ(result.error(), c.expected);
    // Building the message directly must give the same text as going through the parser.
    EXPECT_EQ(stream_error_message(c.provider, json::parse(c.data)), c.expected);
    // An error is returned to the caller and not sent as a delta, so it takes no number.
    EXPECT_EQ(sink.sequence, 0u);
  }
}

TEST_F(OpenAiStreamTest, InvalidJsonFailsWithTheReadersMessage) {
  auto result = feed(R"({"type":"response.output_text.delta","delta":)");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Streaming event was invalid JSON: ")) << result.error();
  EXPECT_GT(result.error().size(), std::string_view("Streaming event was invalid JSON: ").size());
}

// The state is changed before the delta is emitted, so a refused emit loses the delta for the
// front end but not what the state holds.
TEST_F(OpenAiStreamTest, AFailedForwardEndsTheEventAfterTheStateChange) {
  fail_emit = true;
  auto result = feed(R"({"type":"response.output_text.delta","item_id":"a","delta":"kept"})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "front end gone");
  // The four bytes of "kept" were counted although the delta was refused.
  EXPECT_EQ(sink.text_bytes, 4u);
  result = feed(R"({"type":"response.completed","response":{"id":"r"}})");
  ASSERT_FALSE(result);
  // The response is stored before Done is sent, so it is there even though this event failed as
  // well.
  EXPECT_EQ(state.completed_response, json({{"id", "r"}}));
  // Both refused deltas used up a number.
  EXPECT_EQ(sink.sequence, 2u);
}

// Every recording decodes into what its plain reply holds; the deltas of a
// truncated recording stay forwarded when the broken line ends the stream.
std::vector<std::string> recording_lines(const std::string& name) {
  // One event per line, without event names, so the kind of each is taken from its JSON type.
  std::ifstream in(testing::recordings_folder() / "openai-responses" / name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  EXPECT_FALSE(lines.empty()) << name;
  return lines;
}

TEST_F(OpenAiStreamTest, DecodesTheRecordedTextStream) {
  for (const auto& line : recording_lines("azure-text.1.chunks.txt")) ASSERT_TRUE(feed(line));
  const std::string item = "msg_02ce8deeb6197db200698c5198ca0c81979bedbe6c98a8ab93";
  // The recording's other events forward nothing: the text is delta 1 and Done follows directly as
  // 2.
  EXPECT_EQ(forwarded, (std::vector<Forwarded>{text(1, "Hello", item), {2, ModelStreamDelta{Done{}}}}));
  ASSERT_TRUE(state.completed_response);
  EXPECT_EQ((*state.completed_response)["status"], "completed");
}

TEST_F(OpenAiStreamTest, TruncatedRecordedLinesFailAfterWhatCameBefore) {
  auto lines = recording_lines("parallel-tool-call-wrapper.1.chunks.txt");
  // The checks below rely on position: the first and last lines are the cut-off ones, and the four
  // between them must parse.
  ASSERT_EQ(lines.size(), 6u);
  auto first = feed(lines[0]);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("Streaming event was invalid JSON: ")) << first.error();
  // Feeding goes on after the failure on the first line; a line that can't be parsed does not stop
  // the state from taking later ones.
  for (std::size_t i = 1; i < 5; ++i) ASSERT_TRUE(feed(lines[i])) << i;
  auto last = feed(lines[5]);
  ASSERT_FALSE(last);
  EXPECT_TRUE(last.error().starts_with("Streaming event was invalid JSON: ")) << last.error();
  // The lines in between yield one finished call and no Done. The wrapper is forwarded as a single
  // call, with its two inner uses left inside the arguments.
  ASSERT_EQ(forwarded.size(), 1u);
  const auto& call = std::get<Call>(forwarded[0].delta.value);
  EXPECT_EQ(call.item_id, "fc_parallel");
  EXPECT_EQ(call.call.name, "parallel");
  EXPECT_EQ(call.call.call_id, "call_parallel");
  EXPECT_EQ(call.call.arguments["tool_uses"].size(), 2u);
  // No completed event was decoded, so nothing is stored as the final response.
  EXPECT_FALSE(state.completed_response);
}

}  // namespace
}  // namespace morvane::model::openai_stream_test
