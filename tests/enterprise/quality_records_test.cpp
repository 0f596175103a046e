/*
 * Feeds JSON text straight to the reader and writer of the quality records, with no program or
 * server involved. Tables of texts pair each input with its expected outcome, and single checks
 * after them look at the fields read or the text written back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "enterprise/quality_records.hpp"
#include "utils/json/codec.hpp"

namespace morvane::enterprise {
namespace {

// One row of a table. Only a part of the message is compared, so the position or context around it
// may change.
struct Case {
  const char* text;
  const char* refused;  // a part of the reader's message; nullptr: read
};

TEST(QualityRecords, StepResultInputsReadOrAreRefusedByTheirRules) {
  // 9223372036854775807 is the largest 64-bit signed integer and one more is refused; 12.0 is
  // refused too, being a float despite its whole value. A snake_case case_id beside caseId is not
  // a duplicate. A record may also come as an array in field order: status is the eighth element,
  // so seven are too few.
  const Case cases[] = {
      {R"({"manifestStepId":"s","status":"x","caseId":null,"latencyMs":null})", nullptr},
      {R"({"manifestStepId":"s","status":"x","latencyMs":9223372036854775807})", nullptr},
      {R"({"manifestStepId":"s","status":"x","latencyMs":9223372036854775808})", "invalid value"},
      {R"({"manifestStepId":"s","status":"x","latencyMs":12.0})", "invalid type"},
      {R"({"manifestStepId":"s","status":"x","caseId":5})", "invalid type"},
      {R"({"manifestStepId":null,"status":"x"})", "invalid type"},
      {R"({"manifestStepId":"s"})", "missing field `status`"},
      {R"({"manifestStepId":"s","status":"x","failureCategory":"Model"})", "unknown variant `Model`"},
      {R"({"manifestStepId":"s","status":"x","case_id":"snake","caseId":"c"})", nullptr},
      {R"(["s","","","","","","","x"])", nullptr},
      {R"(["s","","","","","",""])", "invalid length 7"},
  };
  for (const auto& c : cases) {
    auto read = json::from_json_text<DesktopQualityStepResultInput>(c.text);
    if (!c.refused) {
      EXPECT_TRUE(read.has_value()) << c.text << ": " << read.error();
    } else {
      // Has to be an ASSERT: the next line reads the error, which is there only when reading
      // failed.
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_THAT(read.error(), ::testing::HasSubstr(c.refused)) << c.text;
    }
  }
  auto minimal = json::from_json_text<DesktopQualityStepResultInput>(R"({"manifestStepId":"s","status":"x"})");
  ASSERT_TRUE(minimal.has_value());
  // An absent category stays distinguishable from a given one, which lets the request leave its
  // key out.
  EXPECT_FALSE(minimal->failure_category.has_value());
  EXPECT_TRUE(minimal->artifact_metadata.is_null());
}

TEST(QualityRecords, AnswersNeedTheirRequiredKeysAndWriteEveryKey) {
  // A required key may hold null but may not be missing, and the same key given twice is refused.
  const Case cases[] = {
      {R"({"process":null,"manifest":null,"counters":null})", nullptr},
      {R"({"process":{},"manifest":{}})", "missing field `counters`"},
      {R"({"process":{},"manifest":{},"counters":{},"counters":{}})", "duplicate field"},
      {R"({"process":{},"manifest":{},"counters":{},"reportUrl":5})", "invalid type"},
  };
  for (const auto& c : cases) {
    auto read = json::from_json_text<DesktopQualityRunPrepareResult>(c.text);
    if (!c.refused) {
      EXPECT_TRUE(read.has_value()) << c.text << ": " << read.error();
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_THAT(read.error(), ::testing::HasSubstr(c.refused)) << c.text;
    }
  }
  // Here next_step_id is not accepted for nextStepId: it is ignored, and the written value has
  // null.
  auto ack = json::from_json_text<DesktopQualityStepAck>(R"({"acknowledged":false,"counters":1,"next_step_id":"n"})");
  ASSERT_TRUE(ack.has_value()) << ack.error();
  EXPECT_EQ(json::to_json_text(*ack), R"({"acknowledged":false,"counters":1,"nextStepId":null})");
  EXPECT_FALSE(json::from_json_text<DesktopQualityStepAck>(R"({"counters":{}})").has_value());
  EXPECT_FALSE(json::from_json_text<DesktopQualityRunCompleteResult>(R"({"status":"s","counters":{}})").has_value());
  // The message speaks of 4 elements, yet three are enough, because the last one, suite_id, is
  // optional. Two leave a required field without a value.
  auto short_input = json::from_json_text<DesktopQualityRunPrepareInput>(R"(["a","b"])");
  ASSERT_FALSE(short_input.has_value());
  EXPECT_THAT(short_input.error(), ::testing::HasSubstr("struct DesktopQualityRunPrepareInput with 4 elements"));
  auto three = json::from_json_text<DesktopQualityRunPrepareInput>(R"(["a","b","c"])");
  ASSERT_TRUE(three.has_value()) << three.error();
  EXPECT_FALSE(three->suite_id.has_value());
}

}  // namespace
}  // namespace morvane::enterprise
