/*
 * Checks the trace lines written to stderr for a quality context, how that context is stored in a
 * checkpoint, and how a thrown value is turned into text. The first test captures stderr around
 * one call and matches the line against a pattern, because the thread id differs between runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "records/process/process_run_state.hpp"
#include "records/process/quality_trace.hpp"
#include "utils/json/codec.hpp"
#include "text_patterns/text_patterns.hpp"

namespace morvane::records {
namespace {

// Capturing has to start before the call and end right after it, so the result holds this one
// line. The leading :: is needed because morvane has a testing namespace of its own, which would
// be found first.
std::string written(const std::optional<QualityTraceContext>& context, std::string phase, std::string detail) {
  ::testing::internal::CaptureStderr();
  log_quality_trace(context, phase, std::move(detail));
  return ::testing::internal::GetCapturedStderr();
}

TEST(QualityTrace, LinesNameStepCaseAndThreadOnlyForAContext) {
  struct Case {
    std::optional<QualityTraceContext> context;
    std::string detail;
    std::string line;  // a regular expression; empty: nothing written
  };
  // Without a context nothing is written, however long the detail. A context with no ids still
  // gives a line, with none in both places, and an empty detail leaves no blank at its end.
  const Case cases[] = {
      {std::nullopt, std::string(5000, 'x'), ""},
      {std::nullopt, "", ""},
      {QualityTraceContext{}, "run_id=r1", R"(\[quality\] step_id=none case_id=none phase=p thread_id=ThreadId\(\d+\) run_id=r1\n)"},
      {QualityTraceContext{.step_id = "s1"}, "", R"(\[quality\] step_id=s1 case_id=none phase=p thread_id=ThreadId\(\d+\)\n)"},
      {QualityTraceContext{.step_id = "s", .case_id = "c"}, "a=1", R"(\[quality\] step_id=s case_id=c phase=p thread_id=ThreadId\(\d+\) a=1\n)"},
  };
  for (const auto& c : cases) {
    const std::string line = written(c.context, "p", c.detail);
    if (c.line.empty()) {
      EXPECT_EQ(line, "");
    } else {
      EXPECT_TRUE(morvane::testing::whole_match(line, c.line)) << line;
    }
  }
}

TEST(QualityTrace, TheCheckpointHoldsBothKeysInOrder) {
  ProcessCheckpoint checkpoint;
  checkpoint.quality_trace = QualityTraceContext{.step_id = "s1"};
  const auto text = json::to_json_text(checkpoint);
  EXPECT_THAT(text, ::testing::HasSubstr(R"("qualityTrace":{"stepId":"s1","caseId":null})"));
  EXPECT_THAT(json::to_json_text(ProcessCheckpoint{}), ::testing::HasSubstr(R"("qualityTrace":null)"));
  // The unknown key is ignored and the missing stepId reads as absent.
  auto read = json::from_json_text<ProcessCheckpoint>(R"({"qualityTrace":{"caseId":"c","other":1}})");
  ASSERT_TRUE(read.has_value()) << read.error();
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(read->quality_trace, (QualityTraceContext{.step_id = std::nullopt, .case_id = "c"}));
  // A repeated key is refused instead of letting the last one win.
  EXPECT_FALSE(json::from_json_text<ProcessCheckpoint>(R"({"qualityTrace":{"stepId":"a","stepId":"b"}})"));
}

// Text is taken from a std::string or a C string; the literal is thrown as const char*. Any other
// type, such as the int, gives the placeholder.
TEST(QualityTrace, APanicPayloadIsItsTextOrAPlaceholder) {
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr(std::string("owned"))), "owned");
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr("borrowed")), "borrowed");
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr(42)), "non-string panic payload");
}

}  // namespace
}  // namespace morvane::records
