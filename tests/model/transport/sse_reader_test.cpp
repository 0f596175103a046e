/*
 * Checks that the SSE reader yields the same events however the stream is cut into chunks, and
 * that it refuses oversized or invalid input. A table of streams with their expected events runs
 * through a helper that pushes chunks into a fresh reader, finishes it and gathers the events or
 * the first error. The other tests drive a reader directly, because what matters there is what a
 * single call returns. Pushes come first and finish comes last, since finish can yield an event
 * that had no closing blank line.
 */
#include "model/transport/sse_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::model {
namespace {

struct Read {
  std::vector<SseEvent> events;
  std::string error;
};

// Feeds the chunks, then finishes; stops at the first failure.
Read read_chunks(const std::vector<std::string>& chunks) {
  SseReader reader;
  Read read;
  for (const auto& chunk : chunks) {
    auto events = reader.push_chunk(chunk);
    if (!events) {
      read.error = events.error();
      return read;
    }
    read.events.insert(read.events.end(), events->begin(), events->end());
  }
  auto last = reader.finish();
  if (!last) {
    read.error = last.error();
    return read;
  }
  // Two layers: the outer one tells failure, the inner one whether an unfinished event was left to
  // hand out.
  if (*last) read.events.push_back(**last);
  return read;
}

SseEvent data(std::string text) { return SseEvent{std::move(text), std::nullopt}; }
// The name comes first here but second in SseEvent, hence the swapped order.
SseEvent named(std::string name, std::string text) { return SseEvent{std::move(text), std::move(name)}; }

struct StreamCase {
  const char* name;
  std::string stream;
  std::vector<SseEvent> expected;
};

const std::vector<StreamCase>& stream_cases() {
  static const std::vector<StreamCase> cases = {
      {"two_data_events", "data: a\n\ndata: b\n\n", {data("a"), data("b")}},
      {"named_json_event", "event: message_start\ndata: {\"x\":1}\n\n", {named("message_start", "{\"x\":1}")}},
      {"multi_line_data", "data: a\ndata: b\n\n", {data("a\nb")}},
      {"crlf_line_ends", "event: e\r\ndata: a\r\ndata: b\r\n\r\n", {named("e", "a\nb")}},
      {"blanks_after_colon_dropped_trailing_kept", "data:a \n\ndata:    a \n\n", {data("a "), data("a ")}},
      {"tab_and_unicode_space_dropped", "data:\t\xE2\x80\x83x\n\n", {data("x")}},
      {"event_without_data", "event: ping\n\n", {named("ping", "")}},
      {"later_event_name_wins", "event: a\nevent: b\ndata: x\n\n", {named("b", "x")}},
      {"blank_line_alone_and_comment_yield_nothing", "\n: keep-alive\n\n", {}},
      {"other_fields_ignored", "id: 7\nretry: 10\ndata\nfoo: bar\ndata: x\n\n", {data("x")}},
      {"upper_case_field_ignored", "DATA: x\n\ndata: y\n\n", {data("y")}},
      {"last_event_without_blank_line", "data: a\n\ndata: b", {data("a"), data("b")}},
      {"last_line_ends_at_its_cr", "data: b\r", {data("b")}},
      {"cr_alone_ends_a_line", "data: a\rdata: b\r\r", {data("a\nb")}},
      {"mixed_line_ends", "data: a\r\ndata: b\r\rdata: c\n\n", {data("a\nb"), data("c")}},
      {"empty_data_value", "data:\n\n", {data("")}},
  };
  return cases;
}

TEST(SseReader, ReadsStreamsAsWholeAndSplitAtEveryByte) {
  for (const auto& c : stream_cases()) {
    SCOPED_TRACE(c.name);
    auto whole = read_chunks({c.stream});
    EXPECT_EQ(whole.error, "");
    EXPECT_EQ(whole.events, c.expected);
    // Some cuts fall inside "\r\n" or the three bytes of the wide space. If the "\n" after a cut
    // counted as a line end of its own, the "crlf_line_ends" case would close its event right
    // after "event: e".
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      auto split = read_chunks({c.stream.substr(0, cut), c.stream.substr(cut)});
      EXPECT_EQ(split.events, c.expected) << "cut at " << cut;
    }
    std::vector<std::string> bytes;
    for (char b : c.stream) bytes.emplace_back(1, b);
    EXPECT_EQ(read_chunks(bytes).events, c.expected);
  }
}

TEST(SseReader, EventsComeAsSoonAsTheirBlankLineArrives) {
  SseReader reader;
  auto first = reader.push_chunk("data: a\n");
  ASSERT_TRUE(first);
  // A single "\n" ends the line, not the event, so nothing is due yet.
  EXPECT_TRUE(first->empty());
  auto second = reader.push_chunk("\ndata: b\n");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::vector<SseEvent>{data("a")});
}

TEST(SseReader, PendingLimitCountsBufferAndChunk) {
  const std::string limit_text = "SSE event exceeded the 1048576-byte safety limit";
  {
    SseReader reader;
    // The limit itself is still accepted; one byte more is refused below.
    EXPECT_TRUE(reader.push_chunk(std::string(SSE_PENDING_LIMIT_BYTES, 'x')));
  }
  {
    SseReader reader;
    auto refused = reader.push_chunk(std::string(SSE_PENDING_LIMIT_BYTES + 1, 'x'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), limit_text);
  }
  {
    // Held bytes plus a chunk of many short complete lines is still too much.
    SseReader reader;
    // Held are 6 + limit - 100 = limit - 94 bytes. The loop stops at 102 newlines, so the sum is
    // limit + 8.
    ASSERT_TRUE(reader.push_chunk("data: " + std::string(SSE_PENDING_LIMIT_BYTES - 100, 'x')));
    std::string lines;
    while (lines.size() < 101) lines += "\n\n";
    auto refused = reader.push_chunk(lines);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), limit_text);
  }
}

TEST(SseReader, InvalidUtf8FailsAndDropsEventsOfTheSameChunk) {
  SseReader reader;
  auto failed = reader.push_chunk("data: a\n\ndata: \xFF\n\n");
  ASSERT_FALSE(failed);
  // The bad byte is the 16th of the chunk, yet index 6 is expected: the count starts after the
  // first event, past "data: ".
  EXPECT_NE(failed.error().find("index 6"), std::string::npos) << failed.error();

  SseReader at_end;
  // 0xC3 opens a two-byte character, so push must wait for the rest; finish knows that none will
  // come.
  ASSERT_TRUE(at_end.push_chunk("data: \xC3"));
  auto finished = at_end.finish();
  ASSERT_FALSE(finished);
  EXPECT_NE(finished.error().find("index 6"), std::string::npos) << finished.error();
}

}  // namespace
}  // namespace morvane::model
