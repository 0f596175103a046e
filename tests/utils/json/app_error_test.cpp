/*
 * Pins the wire form of AppError and the error texts of decode_json_body. An error is built with
 * app_error_new, optionally given details, written as text or as a value, and read back through
 * from_json_text. The expected strings are exact, so a change in key order, code spelling or
 * message wording shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/json/app_error.hpp"
#include "utils/json/canonical.hpp"
#include "utils/json/codec.hpp"
#include "utils/json/decode_json_body.hpp"

namespace morvane::json {
namespace {

TEST(AppErrorRecord, CodesInOrderWithTheirTexts) {
  const std::vector<std::string> texts = {"input.invalid",      "resource.not_found", "revision.conflict",
                                          "runtime.busy",       "auth.expired",       "network.timeout",
                                          "operation.cancelled", "operation.conflict", "service.unavailable",
                                          "internal.error"};
  // The list position doubles as the enum's numeric value, so inserting or reordering a code
  // breaks the cast, the rank and the text lookup together.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto code = static_cast<ErrorCode>(i);
    EXPECT_EQ(error_code_text(code), texts[i]);
    EXPECT_EQ(enum_rank(code), i);
    EXPECT_EQ(enum_from_text<ErrorCode>(texts[i]), code);
  }
}

TEST(AppErrorRecord, WrittenWithFiveKeysInOrder) {
  const AppError plain = app_error_new(ErrorCode::InputInvalid, "Process edit batch cannot be empty.", false, "corr-1");
  EXPECT_EQ(app_error_to_json(plain),
            R"({"code":"input.invalid","message":"Process edit batch cannot be empty.","retryable":false,)"
            R"("correlationId":"corr-1","details":null})");
  // The plain writer keeps the record's own key order, while the canonical form sorts the keys,
  // which moves correlationId and details ahead of message.
  EXPECT_EQ(canonical_json(app_error_to_value(plain)),
            R"({"code":"input.invalid","correlationId":"corr-1","details":null,)"
            R"("message":"Process edit batch cannot be empty.","retryable":false})");

  AppError conflict = app_error_with_details(app_error_new(ErrorCode::RevisionConflict, "stale", true, "corr-2"),
                                             nlohmann::json{{"conflict", true}});
  conflict = app_error_with_details(conflict, nlohmann::json{{"conflict", true}, {"revision", 4}});
  EXPECT_EQ(app_error_to_json(conflict),
            R"({"code":"revision.conflict","message":"stale","retryable":true,"correlationId":"corr-2",)"
            R"("details":{"conflict":true,"revision":4}})");

  // Reading back what was written must restore both the code and the nested details.
  auto back = from_json_text<AppError>(app_error_to_json(conflict));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->code, ErrorCode::RevisionConflict);
  EXPECT_EQ(back->details->at("revision"), 4);
}

TEST(DecodeJsonBody, RecordOrAnyValue) {
  auto value = decode_json_body<nlohmann::json>(R"({"items":[1,2]})");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(value->at("items").size(), 2u);

  auto broken = decode_json_body<nlohmann::json>("{\"items\":\n[1,2}");
  ASSERT_FALSE(broken);
  // Lines and columns count from 1: after the line break the text is `[1,2}`, whose fifth
  // character is the brace that should not be there.
  EXPECT_EQ(broken.error(), "expected `,` or `]` at line 2 column 5");

  auto wrong = decode_json_body<AppError>(R"({"code":"nope"})");
  ASSERT_FALSE(wrong);
  // The bad code is reported at once, although the other keys are absent too. Column 14 is the
  // closing quote of "nope" in {"code":"nope"}.
  EXPECT_EQ(wrong.error(), "unknown variant `nope`, expected one of `input.invalid`, `resource.not_found`, "
                           "`revision.conflict`, `runtime.busy`, `auth.expired`, `network.timeout`, "
                           "`operation.cancelled`, `operation.conflict`, `service.unavailable`, `internal.error` "
                           "at line 1 column 14");
}

}  // namespace
}  // namespace morvane::json
