#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "model/detail/clients/openai_responses_client.hpp"

namespace morvane::model::openai_request_summary_test {
namespace {

using nlohmann::json;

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
    const std::string expected = *c.line != '\0' ? "[openai] " + std::string(c.line) + "\n" : "";
    EXPECT_EQ(usage_line_of(json::parse(c.reply)), expected) << c.reply;
  }
}

TEST(OpenAiRequestShapeSummary, DescribesMessagesAndMedia) {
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
  EXPECT_EQ(openai_request_shape_summary(body),
            "input_messages=5 tools=0 instructions=false reasoning=false text_format=true input_chars=19 "
            "message_shapes=user:input_text+input_image+input_image+input_image,unknown:none,assistant:string,"
            "unknown:array,user:none media_count=2 media_base64_chars=9 media_est_bytes=7 media_by_message=2,0,0,0,0");
  EXPECT_EQ(openai_request_shape_summary(json::parse(R"({"input":"text","reasoning":null,"instructions":"hé"})")),
            "input_messages=0 tools=0 instructions=true reasoning=true text_format=false input_chars=2 "
            "message_shapes= media_count=0 media_base64_chars=0 media_est_bytes=0 media_by_message=");
}

TEST(OpenAiRequestShapeSummary, CountsPayloadCharactersAndEstimatesBytes) {
  struct Case {
    const char* url;
    std::size_t chars;
    std::size_t bytes;
  };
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
    EXPECT_NE(summary.find("media_base64_chars=" + std::to_string(c.chars) +
                           " media_est_bytes=" + std::to_string(c.bytes) + " "),
              std::string::npos)
        << summary;
  }
  const json content = json::parse(R"([{"type":"input_image","image_url":"a,bb"},{"type":"input_text","text":"x"},
      {"type":"input_image","image_url":"c"}])");
  EXPECT_EQ(openai_image_part_sizes(content), (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(openai_content_chars(json::parse(R"({"content":[{"text":"ab"},{"text":3},{"value":"zz"}]})")), 2u);
}

TEST(TruncateLogSummary, TrimsAndCutsToFifteenHundredCharacters) {
  EXPECT_EQ(truncate_log_summary("  \n body \t"), "body");
  EXPECT_EQ(truncate_log_summary(std::string(1500, 'x')), std::string(1500, 'x'));
  EXPECT_EQ(truncate_log_summary(std::string(2000, 'x')), std::string(1500, 'x') + "…");
  std::string accented;
  for (int i = 0; i < 1501; ++i) accented += "é";
  std::string cut;
  for (int i = 0; i < 1500; ++i) cut += "é";
  EXPECT_EQ(truncate_log_summary(" " + accented), cut + "…");
  EXPECT_EQ(truncate_log_summary(""), "");
}

}  // namespace
}  // namespace morvane::model::openai_request_summary_test
