/*
 * Feeds hand-written and recorded Gemini chunks through parse_gemini_stream_chunk, then checks
 * both what goes out to the front end and what is kept for later. The parser state sends its
 * deltas through a TurnStreamSink, whose emit callback the tests replace with one that records the
 * sequence number and delta. The recorded list shows order and numbering, while the state's parts,
 * response id and usage metadata are what a whole reply is rebuilt from. A call still open at the
 * end of the stream is forwarded only by finish_gemini_stream, so that has to run before such
 * calls are read. The tests on recorded calls also decode the rebuilt reply with gemini_response
 * and expect the very calls that were forwarded.
 */
#include "model/stream/gemini_stream.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "fake_provider/fake_provider_server.hpp"
#include "model/codecs/gemini_codec.hpp"

namespace morvane::model::gemini_stream_test {
namespace {

using nlohmann::json;
using Text = ModelStreamDelta::TextDelta;
using Call = ModelStreamDelta::ToolCall;

// One emit call as the front end would see it. The defaulted equality lets a test compare whole
// vectors, so a wrong number, order or content fails in a single check.
struct Forwarded {
  std::uint64_t sequence;
  ModelStreamDelta delta;
  bool operator==(const Forwarded&) const = default;
};

// Gemini text is forwarded under the fixed item id "output_text", so expected values need only the
// number and the text.
Forwarded text(std::uint64_t sequence, std::string delta) {
  return {sequence, ModelStreamDelta{Text{std::move(delta), "output_text"}}};
}

Forwarded call(std::uint64_t sequence, ModelToolCall tool_call) {
  // The id is copied first because the braces below are evaluated left to right: by the time the
  // item id is filled, tool_call has already been moved from.
  auto item_id = tool_call.call_id;
  return {sequence, ModelStreamDelta{Call{std::move(tool_call), std::move(item_id)}}};
}

// Wraps parts as the content of a single candidate. Members of extra, such as responseId, end up
// beside "candidates" at the top level; a "candidates" member in extra would be overwritten.
std::string chunk_of(const json& parts, const json& extra = json::object()) {
  auto chunk = extra;
  chunk["candidates"] = json::array({json{{"content", json{{"role", "model"}, {"parts", parts}}}}});
  return chunk.dump();
}

class GeminiStreamTest : public ::testing::Test {
 protected:
  // The state was already built from sink when this body runs. Setting the callback here still
  // takes effect because the state refers to that sink instead of holding a copy, which is also
  // why the tests can read sink.sequence after feeding.
  GeminiStreamTest() {
    sink.target.run_id = "run-1";
    sink.target.emit = [this](std::uint64_t sequence,
                              const ModelStreamDelta& delta) -> std::expected<void, std::string> {
      // The refusal comes before the push, so a refused delta is missing from forwarded even
      // though it was given a number.
      if (fail_emit_at == sequence) return std::unexpected(std::string("front end gone"));
      forwarded.push_back({sequence, delta});
      return {};
    };
  }

  std::expected<void, std::string> feed(std::string data) {
    return parse_gemini_stream_chunk(state, SseEvent{std::move(data), std::nullopt});
  }

  // Members are initialised in declaration order, so sink has to stay above state, which is built
  // from it.
  TurnStreamSink sink;
  GeminiStreamState state{sink};
  std::vector<Forwarded> forwarded;
  // Numbering starts at 1, so 0 matches no delta and means that no emit fails.
  std::uint64_t fail_emit_at = 0;
};

TEST_F(GeminiStreamTest, IgnoresBlankAndDoneEventsAndRefusesInvalidJson) {
  for (const char* data : {"", " \n\t", "[DONE]", " [DONE] "}) {
    // The event name "error" is passed on purpose: blank and [DONE] data are skipped whatever the
    // event is called, with surrounding whitespace ignored.
    ASSERT_TRUE(parse_gemini_stream_chunk(state, SseEvent{data, "error"})) << data;
  }
  auto invalid = feed("{\"candidates\":");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().starts_with("Gemini streaming event was invalid JSON: ")) << invalid.error();
  // A longer text than the prefix shows that the parser's own detail follows it.
  EXPECT_GT(invalid.error().size(), std::string_view("Gemini streaming event was invalid JSON: ").size());
  // Other JSON values carry no chunk members and change nothing.
  for (const char* data : {"7", R"(["a"])", R"({"candidates":"x"})", R"({"candidates":[{"content":{"parts":{}}}]})"}) {
    ASSERT_TRUE(feed(data)) << data;
  }
  EXPECT_TRUE(forwarded.empty());
  EXPECT_TRUE(state.parts.empty());
  EXPECT_EQ(state.response_id, std::nullopt);
  EXPECT_EQ(state.usage_metadata, std::nullopt);
  // Ignored events must not use up a sequence number, or the front end would see a gap before the
  // first real delta.
  EXPECT_EQ(sink.sequence, 0u);
  EXPECT_FALSE(sink.streamed);
}

TEST_F(GeminiStreamTest, ForwardsTextAndCallsInPartOrder) {
  // The empty text still becomes a delta of its own and takes number 2.
  ASSERT_TRUE(feed(chunk_of(json::parse(R"([{"text":"Hel"},{"text":""}])"),
                            {{"responseId", "r1"}, {"usageMetadata", {{"totalTokenCount", 1}}}})));
  // A part with both text and a functionCall gives two deltas, text first, so the four parts of
  // these two chunks make five deltas. The numeric responseId is passed over and "r1" stays, while
  // usageMetadata is replaced by whatever JSON arrives last, here a plain string.
  ASSERT_TRUE(feed(chunk_of(json::parse(R"([
      {"text":"lo","functionCall":{"name":"read","args":{"p":1},"id":"c1"},"thoughtSignature":"sig"},
      {"functionCall":{"name":"list"}}])"),
                            {{"responseId", 5}, {"usageMetadata", "opaque"}})));
  ASSERT_EQ(state.parts.size(), 4u);
  // The second call came without an id, so one is made up locally. It can't be known in advance,
  // and the expected values below take it from the kept part.
  const std::string local_id = state.parts[3]["functionCall"].value("id", "");
  EXPECT_TRUE(local_id.starts_with("gemini-local-call-")) << local_id;
  EXPECT_EQ(forwarded, (std::vector<Forwarded>{
                           text(1, "Hel"),
                           text(2, ""),
                           text(3, "lo"),
                           call(4, ModelToolCall{"read", "c1", "sig", json{{"p", 1}}}),
                           call(5, ModelToolCall{"list", local_id, std::nullopt, json::object()}),
                       }));
  EXPECT_EQ(sink.sequence, 5u);
  EXPECT_TRUE(sink.streamed);
  EXPECT_EQ(state.response_id, "r1");
  EXPECT_EQ(state.usage_metadata, json("opaque"));
  // Bytes of text only: 3 for "Hel", 0 for the empty part and 2 for "lo"; calls add nothing.
  EXPECT_EQ(sink.text_bytes, 5u);
  ASSERT_EQ(state.parts.size(), 4u);
  EXPECT_EQ(state.parts[2]["functionCall"], json::parse(R"({"name":"read","args":{"p":1},"id":"c1"})"));
  // The id the decoder of the assembled reply reports, kept for replay.
  EXPECT_EQ(state.parts[3], json::parse(R"({"functionCall":{"name":"list","id":")" + local_id + R"("}})"));
}

// Missing args become an empty object, but an explicit null stays null. A thoughtSignature that
// isn't text counts as absent, and only the name is required.
TEST_F(GeminiStreamTest, FunctionCallPartReadsOnlyWhatTheCallHolds) {
  auto plain = gemini_function_call_part(json{{"name", "f"}}, json{{"thoughtSignature", 3}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (ModelToolCall{"f", std::nullopt, std::nullopt, json::object()}));
  auto full =
      gemini_function_call_part(json{{"name", "f"}, {"id", "i"}, {"args", nullptr}}, json{{"thoughtSignature", "s"}});
  EXPECT_EQ(*full, (ModelToolCall{"f", "i", "s", json()}));
  EXPECT_EQ(gemini_function_call_part(json{{"id", "i"}}, json::object()).error(),
            "Gemini functionCall is missing a name.");
}

// Shows how far a chunk gets before an error: parts ahead of the failing one are both kept and
// forwarded, and those after it are not reached.
TEST_F(GeminiStreamTest, AFailureKeepsWhatCameBeforeIt) {
  auto missing_name = feed(chunk_of(json::parse(R"([{"text":"a"},{"functionCall":{"args":{}}},{"text":"b"}])")));
  ASSERT_FALSE(missing_name);
  EXPECT_EQ(missing_name.error(), "Gemini functionCall is missing a name.");
  EXPECT_EQ(forwarded, (std::vector<Forwarded>{text(1, "a")}));
  // The nameless call was stored before it was refused, so "a" and that call make 2; "b" is not
  // reached.
  EXPECT_EQ(state.parts.size(), 2u);

  // The state carries on from number 1, so the call takes 2 and "c" takes 3, which is refused.
  fail_emit_at = 3;
  auto gone = feed(chunk_of(json::parse(R"([{"functionCall":{"name":"f","id":"x"}},{"text":"c"},{"text":"d"}])")));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "front end gone");
  EXPECT_EQ(forwarded.size(), 2u);
  // The call and "c" join the two parts from before, since a part is stored before its delta is
  // emitted. For the same reason text_bytes counts "c" and the sequence stands at 3, although only
  // two deltas arrived.
  EXPECT_EQ(state.parts.size(), 4u);
  EXPECT_EQ(sink.text_bytes, 2u);
  EXPECT_EQ(sink.sequence, 3u);
}

// Each non-empty line of a recording is one chunk. A file that can't be opened gives an empty
// list, which is reported here under its name.
std::vector<std::string> recorded_chunks(const std::string& name) {
  std::ifstream in(testing::recordings_folder() / "gemini" / name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  EXPECT_FALSE(lines.empty()) << name;
  return lines;
}

TEST_F(GeminiStreamTest, DecodesTheRecordedTextStreams) {
  const struct {
    const char* file;
    std::string text;
    std::uint64_t total_tokens;
  } cases[] = {
      {"google-text.chunks.txt", "There are **3** \"r\"s in strawberry.\n\nst**r**awbe**rr**y", 217},
      {"google-reasoning.chunks.txt",
       "There are **3** \"r\"s in strawberry.\n\nHere is the breakdown: st**r**awbe**rr**y.", 294},
  };
  for (const auto& c : cases) {
    // Each recording gets its own sink and state, so numbering starts at 1 again and no parts
    // carry over from the case before.
    TurnStreamSink case_sink;
    std::vector<Forwarded> seen;
    case_sink.target.emit = [&seen](std::uint64_t sequence, const ModelStreamDelta& delta) {
      seen.push_back({sequence, delta});
      return std::expected<void, std::string>();
    };
    GeminiStreamState case_state{case_sink};
    const auto chunks = recorded_chunks(c.file);
    for (const auto& chunk : chunks) ASSERT_TRUE(parse_gemini_stream_chunk(case_state, SseEvent{chunk, {}}));
    // Every chunk of these recordings yields exactly one delta, which is what lets the loop below
    // expect number i + 1 at index i.
    ASSERT_EQ(seen.size(), chunks.size()) << c.file;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].sequence, i + 1) << c.file;
      ASSERT_TRUE(std::holds_alternative<Text>(seen[i].delta.value));
    }
    std::string joined;
    for (const auto& f : seen) joined += std::get<Text>(f.delta.value).delta;
    EXPECT_EQ(joined, c.text) << c.file;
    EXPECT_EQ(case_state.usage_metadata->at("totalTokenCount"), c.total_tokens) << c.file;
    // The closing empty part keeps the thought signature for replay.
    EXPECT_TRUE(case_state.parts.back().contains("thoughtSignature")) << c.file;
  }
}

TEST_F(GeminiStreamTest, DecodesTheRecordedToolCallStreams) {
  for (const char* file : {"google-tool-call.chunks.txt", "google-tool-call-gemini3.chunks.txt"}) {
    TurnStreamSink case_sink;
    std::vector<Forwarded> seen;
    case_sink.target.emit = [&seen](std::uint64_t sequence, const ModelStreamDelta& delta) {
      seen.push_back({sequence, delta});
      return std::expected<void, std::string>();
    };
    GeminiStreamState case_state{case_sink};
    for (const auto& chunk : recorded_chunks(file)) {
      ASSERT_TRUE(parse_gemini_stream_chunk(case_state, SseEvent{chunk, {}})) << file;
    }
    // The recordings hold one call followed by an empty text, which is forwarded as delta 2.
    ASSERT_EQ(seen.size(), 2u) << file;
    const auto& forwarded_call = std::get<Call>(seen[0].delta.value);
    EXPECT_EQ(forwarded_call.call.name, "weather");
    EXPECT_EQ(forwarded_call.call.arguments, json({{"location", "San Francisco"}}));
    EXPECT_EQ(forwarded_call.call.thought_signature, case_state.parts[0]["thoughtSignature"].get<std::string>());
    // Comparing with the kept part instead of a literal works both for an id the provider sent and
    // for one made locally.
    EXPECT_EQ(forwarded_call.call.call_id, case_state.parts[0]["functionCall"].value("id", "")) << file;
    EXPECT_EQ(forwarded_call.item_id, forwarded_call.call.call_id);
    EXPECT_EQ(seen[1], text(2, ""));

    // The reply the client assembles decodes to the very call forwarded.
    const json reply = {
        {"candidates", json::array({json{{"content", {{"parts", case_state.parts}, {"role", "model"}}}}})},
        {"responseId", *case_state.response_id},
        {"usageMetadata", *case_state.usage_metadata}};
    auto decoded = gemini_response(reply);
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded->tool_calls.size(), 1u);
    EXPECT_EQ(decoded->tool_calls[0], forwarded_call.call);
    EXPECT_EQ(decoded->usage->output_tokens, 15u);
  }
}

TEST_F(GeminiStreamTest, CallsStreamedInPiecesAreAssembledBeforeTheyAreForwarded) {
  // This recording streams call arguments in pieces: a named part marked
  // "willContinue", nameless parts with "partialArgs", a nameless closing part.
  for (const auto& chunk : recorded_chunks("google-stream-no-args-tool-call.chunks.txt")) {
    const auto outcome = feed(chunk);
    ASSERT_TRUE(outcome) << outcome.error();
  }
  // Closes the stream before the calls are collected, so that a call left open would be delivered
  // too.
  ASSERT_TRUE(finish_gemini_stream(state));
  std::vector<ModelToolCall> calls;
  for (const auto& seen : forwarded) {
    // Text deltas are skipped here; only the calls matter for the comparison with the decoded
    // reply.
    if (const auto* tool = std::get_if<Call>(&seen.delta.value)) calls.push_back(tool->call);
  }
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].name, "read_theme");
  EXPECT_EQ(calls[0].arguments, json::object());
  EXPECT_TRUE(calls[0].thought_signature.has_value());
  const char* screens[] = {"A", "B", "C"};
  for (std::size_t index = 0; index < 3; ++index) {
    // Offset by one because calls[0] is the read_theme call without arguments.
    EXPECT_EQ(calls[index + 1].name, "read_screen");
    EXPECT_EQ(calls[index + 1].arguments, json({{"id", screens[index]}}));
  }
  // The kept parts are whole calls, and the reply decodes to the calls forwarded.
  ASSERT_EQ(state.parts.size(), 6u);
  // The pieces were merged into one whole call, so the marker that more would follow must not
  // remain in what is replayed.
  EXPECT_FALSE(state.parts[2]["functionCall"].contains("willContinue"));
  const json reply = {
      {"candidates", json::array({json{{"content", {{"parts", state.parts}, {"role", "model"}}}}})},
      {"responseId", *state.response_id}};
  auto decoded = gemini_response(reply);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->tool_calls, calls);
}

TEST_F(GeminiStreamTest, ArgumentPiecesByPath) {
  // A named part with willContinue opens a call; the pieces in the next chunk have no name and
  // belong to this open call.
  ASSERT_TRUE(feed(chunk_of(json::array({json{{"functionCall", {{"name", "edit"}, {"willContinue", true}}}}}))));
  // Pieces for the same path are joined when the earlier one says willContinue, so "hel" and "lo"
  // give "hello". Missing containers are created on the way: $.lines[0] makes an array and
  // $.opts['dry run'] an object, the quotes allowing a space in the key. A nullValue gives null,
  // not its text.
  ASSERT_TRUE(feed(chunk_of(json::array({json{
      {"functionCall",
       {{"partialArgs",
         json::array({json{{"jsonPath", "$.text"}, {"stringValue", "hel"}, {"willContinue", true}},
                      json{{"jsonPath", "$.text"}, {"stringValue", "lo"}},
                      json{{"jsonPath", "$.lines[0]"}, {"numberValue", 7}},
                      json{{"jsonPath", "$.opts['dry run']"}, {"boolValue", true}},
                      json{{"jsonPath", "$.note"}, {"nullValue", "NULL_VALUE"}}})},
        {"willContinue", true}}}}}))));
  // The last part still said willContinue, so the call is held back until the stream is finished.
  EXPECT_TRUE(forwarded.empty());
  // A stream that ends while a call is open delivers what it has.
  ASSERT_TRUE(finish_gemini_stream(state));
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(std::get<Call>(forwarded[0].delta.value).call.arguments,
            json::parse(R"({"text":"hello","lines":[7],"opts":{"dry run":true},"note":null})"));

  // A path needs the leading $ and at least one complete step after it. These lack the $, have no
  // step, have an empty name, use an index that is neither a number nor quoted, or leave the
  // bracket unclosed.
  for (const char* path : {"text", "$", "$.", "$[x]", "$[1"}) {
    // The same state serves every round, so a new named call must open normally after the previous
    // one was refused.
    ASSERT_TRUE(feed(chunk_of(json::array({json{{"functionCall", {{"name", "edit"}, {"willContinue", true}}}}}))));
    const json piece = {{"functionCall", {{"partialArgs", json::array({json{{"jsonPath", path}, {"numberValue", 1}}})}}}};
    const auto refused = feed(chunk_of(json::array({piece})));
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error(),
              std::string("Gemini streamed function arguments use an unsupported path '") + path + "'.");
  }
}

// Paths that build arrays element by element and nest objects and arrays are
// applied; a path that runs into a value of the other kind, or past an
// array's end, fails the stream with its path instead of throwing or
// allocating for the index it names.
TEST_F(GeminiStreamTest, ArgumentPathsMustFitTheArgumentsSoFar) {
  // Sends all pieces in one chunk and leaves the call open, so a successful call needs
  // finish_gemini_stream before it is forwarded. The stream is a parameter so that each refused
  // case can use a fresh one.
  const auto open_call_with = [](GeminiStreamState& stream, std::vector<std::pair<std::string, json>> pieces) {
    auto partial = json::array();
    for (auto& [path, value] : pieces) partial.push_back(json{{"jsonPath", path}, {"numberValue", value}});
    const auto part = json{{"functionCall", {{"name", "edit"}, {"willContinue", true}, {"partialArgs", partial}}}};
    return parse_gemini_stream_chunk(stream, SseEvent{chunk_of(json::array({part})), std::nullopt});
  };

  // An index equal to the array's length appends and a lower one replaces: a grows to [1,2], then
  // $.a[0] turns it into [3,2]. In m, the first element becomes {"k":[4]} and 5 is appended beside
  // it, so elements may differ in kind.
  ASSERT_TRUE(open_call_with(state, {{"$.a[0]", 1}, {"$.a[1]", 2}, {"$.a[0]", 3}, {"$.m[0].k[0]", 4}, {"$.m[1]", 5}}));
  ASSERT_TRUE(finish_gemini_stream(state));
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(std::get<Call>(forwarded[0].delta.value).call.arguments,
            json::parse(R"({"a":[3,2],"m":[{"k":[4]},5]})"));

  struct Refused {
    const char* name;
    std::vector<std::pair<std::string, json>> pieces;
    std::string path;
  };
  // In each case the last piece is the one refused, and earlier pieces only set up the value it
  // clashes with. In the gap case a has one element, so index 1 would still fit but 2 does not.
  const std::vector<Refused> cases = {
      {"member of a number", {{"$.a", 1}, {"$.a.b", 2}}, "$.a.b"},
      {"member of an array", {{"$.a[0]", 1}, {"$.a.b", 2}}, "$.a.b"},
      {"index of an object", {{"$.a.b", 1}, {"$.a[0]", 2}}, "$.a[0]"},
      {"index of a number", {{"$.a", 1}, {"$.a[0]", 2}}, "$.a[0]"},
      {"index of the arguments object", {{"$[0]", 1}}, "$[0]"},
      {"gap after the end", {{"$.a[0]", 1}, {"$.a[2]", 2}}, "$.a[2]"},
      {"huge index", {{"$.a[4000000000]", 1}}, "$.a[4000000000]"},
  };
  for (const Refused& c : cases) {
    // No emit callback is set, because the call stays open and nothing is due to be forwarded. A
    // new state per case keeps half-built arguments from reaching the next one.
    TurnStreamSink unwatched;
    GeminiStreamState stream(unwatched);
    const auto refused = open_call_with(stream, c.pieces);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(),
              "Gemini streamed function arguments use an unsupported path '" + c.path + "'.") << c.name;
  }
}

}  // namespace
}  // namespace morvane::model::gemini_stream_test
