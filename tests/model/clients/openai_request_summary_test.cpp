/*
 * Checks the helpers that turn OpenAI requests and replies into short diagnostic text: the usage
 * line, the request shape summary, the media size estimate and the trimming of long text. They
 * need no server; JSON goes in and a string or a number comes out, and only the usage line is read
 * back from stderr. The cases concentrate on odd input, such as wrong types, missing keys, white
 * space and very long lists, because a summary has to cope with whatever a request holds.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "model/detail/clients/openai_responses_client.hpp"

namespace morvane::model::openai_request_summary_test {
namespace {

using nlohmann::json;

// Returns everything the call wrote to stderr, so an empty string means that no line was written.
std::string usage_line_of(const json& reply) {
  ::testing::internal::CaptureStderr();
  openai_usage_line(reply);
  return ::testing::internal::GetCapturedStderr();
}

TEST(OpenAiUsageLine, ReadsTheCountsOfEitherNaming) {
  struct Case {
    const char* reply;
    const char* line;  // empty: nothing written
  };
  // A line needs a usable input count: a non-negative integer, so -1, 10.5 and 10.0 all give
  // nothing. The other counts fall back to 0. An id is shown only if it is a string, and
  // reasoning_tokens only if it was reported, even as 0. An output_tokens of -2 is not replaced by
  // the completion_tokens beside it.
  const Case cases[] = {
      {R"({"usage":{"input_tokens":10}})", "response usage input_tokens=10 cached_input_tokens=0 output_tokens=0"},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":3}})",
       "response usage input_tokens=10 cached_input_tokens=0 output_tokens=3"},
      {R"({"id":"resp_9","usage":{"input_tokens":7,"input_tokens_details":{"cached_tokens":2},"output_tokens":4,
          "output_tokens_details":{"reasoning_tokens":0}}})",
       "response usage id=resp_9 input_tokens=7 cached_input_tokens=2 output_tokens=4 reasoning_tokens=0"},
      {R"({"id":5,"usage":{"input_tokens":1,"output_tokens":-2,"completion_tokens":9,
          "input_tokens_details":{"cached_tokens":1.5}}})",
       "response usage input_tokens=1 cached_input_tokens=0 output_tokens=0"},
      // A present input_tokens that is no count is not replaced by prompt_tokens.
      {R"({"usage":{"input_tokens":null,"prompt_tokens":3}})", ""},
      {R"({"usage":{"input_tokens":-1}})", ""},
      {R"({"usage":{"input_tokens":10.5}})", ""},
      {R"({"usage":{"input_tokens":10.0}})", ""},
      {R"({"usage":{"output_tokens":10}})", ""},
      {R"({"usage":"none"})", ""},
      {R"({"id":"resp"})", ""},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    // The prefix and the newline are added here, so the table holds just the part that varies.
    const std::string expected = *c.line != '\0' ? "[openai] " + std::string(c.line) + "\n" : "";
    EXPECT_EQ(usage_line_of(json::parse(c.reply)), expected) << c.reply;
  }
}

TEST(OpenAiRequestShapeSummary, DescribesMessagesAndMedia) {
  // Instructions of blanks only and tools that are no list count as absent, while text counts by
  // its key, even when it is null. Every input entry counts as a message, including the one
  // without a role, which is shown as unknown.
  const json body = json::parse(R"({
    "instructions":"  ",
    "text":null,
    "tools":{"not":"a list"},
    "input":[
      {"role":"user","content":[{"type":"input_text","text":"Look é"},
                                {"type":"input_image","image_url":"data:image/png;base64,AB\nCD"},
                                {"type":"input_image","image_url":7},
                                {"type":"input_image","image_url":"ABCDE"}]},
      {"type":"function_call_output","call_id":"c","output":"x"},
      {"role":"assistant","content":"done"},
      {"role":7,"content":[{"text":"no type"}]},
      {"role":"user","content":{}}
    ]})");
  // input_chars is 2 for the blank instructions + 6 for "Look é" + 4 for "done" + 7 for "no type"
  // = 19; the function output is not counted. Media is 4 characters for AB and CD without the line
  // break + 5 for ABCDE = 9, and 9 * 3 / 4 = 6.75 is rounded up to 7. The image_url of 7 is no
  // string, so it adds to the shape but not to the media.
  EXPECT_EQ(openai_request_shape_summary(body),
            "input_messages=5 tools=0 instructions=false reasoning=false text_format=true input_chars=19 "
            "message_shapes=user:input_text+input_image+input_image+input_image,unknown:none,assistant:string,"
            "unknown:array,user:none media_count=2 media_base64_chars=9 media_est_bytes=7 media_by_message=2,0,0,0,0");
  // An input that is a plain string has no messages and adds no characters: the 2 comes from "hé"
  // in the instructions.
  EXPECT_EQ(openai_request_shape_summary(json::parse(R"({"input":"text","reasoning":null,"instructions":"hé"})")),
            "input_messages=0 tools=0 instructions=true reasoning=true text_format=false input_chars=2 "
            "message_shapes= media_count=0 media_base64_chars=0 media_est_bytes=0 media_by_message=");
}

// A long history's lists keep their first and last entries whole and say
// how much of the middle they leave out; the counts stay those of all items.
TEST(OpenAiRequestShapeSummary, LongListsKeepTheirEndsAndTheSizeOfTheRest) {
  struct Case {
    std::size_t items;
    bool cut;
  };
  // With 200 items the shapes take 2289 bytes and stay whole; with 600 they take 7089 and are cut,
  // while the 1199 bytes of media counts are not. Only 20000 items make both lists too long.
  const Case cases[] = {{10, false}, {200, false}, {600, true}, {20000, true}};
  for (const auto& c : cases) {
    json input = json::array();
    std::string shapes, media;
    for (std::size_t i = 0; i < c.items; ++i) {
      // Shapes that tell the items apart, so the kept ones show which.
      const std::string role = "r" + std::to_string(i);
      input.push_back({{"role", role}, {"content", "x"}});
      shapes += (i > 0 ? "," : "") + role + ":string";
      media += (i > 0 ? ",0" : "0");
    }
    const std::string summary = openai_request_shape_summary(json{{"input", input}});
    // Each content is the single character "x", so input_chars equals the number of items.
    const std::string head = "input_messages=" + std::to_string(c.items) + " tools=0 instructions=false "
                             "reasoning=false text_format=false input_chars=" + std::to_string(c.items) +
                             " message_shapes=";
    ASSERT_EQ(summary.rfind(head, 0), 0u) << summary.substr(0, 200);
    const std::size_t media_at = summary.find(" media_count=0 media_base64_chars=0 media_est_bytes=0 media_by_message=");
    ASSERT_NE(media_at, std::string::npos);
    const std::string shown_shapes = summary.substr(head.size(), media_at - head.size());
    // 17 is the length of "media_by_message=", and this list runs to the end of the summary.
    const std::string shown_media = summary.substr(summary.find("media_by_message=") + 17);
    EXPECT_EQ(shown_shapes == shapes, !c.cut);
    // The size stays bounded however long the history is, since each of the two lists is shortened
    // on its own.
    if (c.cut) EXPECT_LT(summary.size(), 10000u) << c.items;
    for (const auto& [shown, whole] : {std::pair{shown_shapes, shapes}, std::pair{shown_media, media}}) {
      // A list of up to 4096 bytes is shown as it is.
      if (whole.size() <= 4096) {
        EXPECT_EQ(shown, whole);
        continue;
      }
      const std::size_t open = shown.find(",...[");
      const std::size_t close = shown.find(" bytes left out]...,");
      ASSERT_NE(open, std::string::npos) << shown.substr(0, 200);
      ASSERT_NE(close, std::string::npos);
      const std::string kept_head = shown.substr(0, open);
      const std::string kept_tail = shown.substr(close + 20);
      // The marker reads ",...[N bytes left out]...,". Its opening is 5 characters long and the
      // part after N is 20, which gives the offsets used here.
      const std::size_t left_out = std::stoul(shown.substr(open + 5, close - open - 5));
      // The ends are the list's own, cut between entries, and with the part
      // left out they make up the whole list.
      EXPECT_EQ(whole.rfind(kept_head, 0), 0u);
      EXPECT_TRUE(whole.ends_with(kept_tail));
      EXPECT_EQ(kept_head.size() + left_out + kept_tail.size(), whole.size());
      // The commas on both sides of the gap belong to the part left out, so N includes them and
      // both kept ends consist of whole entries.
      EXPECT_EQ(whole[kept_head.size()], ',');
      EXPECT_EQ(whole[whole.size() - kept_tail.size() - 1], ',');
      EXPECT_FALSE(kept_head.empty());
      EXPECT_FALSE(kept_tail.empty());
    }
    EXPECT_TRUE(shown_shapes.starts_with("r0:string,r1:string,"));
    EXPECT_TRUE(shown_shapes.ends_with(",r" + std::to_string(c.items - 1) + ":string"));
  }
}

TEST(OpenAiRequestShapeSummary, CountsPayloadCharactersAndEstimatesBytes) {
  struct Case {
    const char* url;
    std::size_t chars;
    std::size_t bytes;
  };
  // Only what follows the first comma counts, or the whole string if there is none. White space is
  // skipped, U+2003 included, and characters are counted, not bytes: "é,€" is 3. Bytes are three
  // quarters of that, rounded up, so 5 gives 3.75 and then 4.
  const Case cases[] = {
      {"data:image/png;base64,AAAA", 4, 3},
      {"data:image/png;base64,AAAAA", 5, 4},
      {"data:image/png;base64, A A\tA\u2003A\n", 4, 3},
      {"AAAAAAAA", 8, 6},
      {"data:,", 0, 0},
      {"data:x,é,€", 3, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(data_url_payload_chars(c.url), c.chars) << c.url;
    const json body = {{"input", json::array({{{"role", "user"},
                                               {"content", json::array({{{"type", "input_image"}, {"image_url", c.url}}})}}})}};
    const std::string summary = openai_request_shape_summary(body);
    // The space at the end keeps an expected 3 from matching a longer number such as 35.
    EXPECT_NE(summary.find("media_base64_chars=" + std::to_string(c.chars) +
                           " media_est_bytes=" + std::to_string(c.bytes) + " "),
              std::string::npos)
        << summary;
  }
  const json content = json::parse(R"([{"type":"input_image","image_url":"a,bb"},{"type":"input_text","text":"x"},
      {"type":"input_image","image_url":"c"}])");
  // There is one entry for each image, in order; the text part between them leaves no zero behind.
  EXPECT_EQ(openai_image_part_sizes(content), (std::vector<std::size_t>{2, 1}));
  // Only text that is a string is counted, so the number 3 and the part without text add nothing.
  EXPECT_EQ(openai_content_chars(json::parse(R"({"content":[{"text":"ab"},{"text":3},{"value":"zz"}]})")), 2u);
}

TEST(TruncateLogSummary, TrimsAndCutsToFifteenHundredCharacters) {
  EXPECT_EQ(truncate_log_summary("  \n body \t"), "body");
  EXPECT_EQ(truncate_log_summary(std::string(1500, 'x')), std::string(1500, 'x'));
  // The cut is marked with the single character "…", which comes on top of the 1500 kept.
  EXPECT_EQ(truncate_log_summary(std::string(2000, 'x')), std::string(1500, 'x') + "…");
  std::string accented;
  for (int i = 0; i < 1501; ++i) accented += "é";
  std::string cut;
  for (int i = 0; i < 1500; ++i) cut += "é";
  // The leading space is trimmed before counting. The 1501 accented letters are 3002 bytes, but
  // the limit applies to characters, so exactly one letter goes.
  EXPECT_EQ(truncate_log_summary(" " + accented), cut + "…");
  EXPECT_EQ(truncate_log_summary(""), "");
}

}  // namespace
}  // namespace morvane::model::openai_request_summary_test
