/*
 * Checks that a KeyRedaction built from a key replaces it in plain text, in the error side of an
 * expected and in what log writes to stderr.
 */
#include "model/transport/key_redaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::model {
namespace {

TEST(KeyRedaction, RemovesEveryFormOfTheKeyAPeerMayEcho) {
  struct Case {
    const char* name;
    std::string key;
    std::string text;
    std::string redacted;
  };
  const std::vector<Case> cases = {
      {"plain", "sk-123", "bad key sk-123", "bad key [redacted]"},
      {"repeated_and_adjacent", "k3y", "k3yk3y and k3y", "[redacted][redacted] and [redacted]"},
      {"inside_a_word", "abc123", "xabc123y", "x[redacted]y"},
      {"configured_with_blanks", "  sk-1 \t", "echo sk-1.", "echo [redacted]."},
      {"json_escaped", "a\"b\\c", R"({"message":"key a\"b\\c refused"})", R"({"message":"key [redacted] refused"})"},
      {"unicode_escaped", "cl\xc3\xa9", R"({"message":"cl\u00e9"})", R"({"message":"[redacted]"})"},
      {"as_sent_with_non_ascii", "cl\xc3\xa9", "cl\xc3\xa9!", "[redacted]!"},
      {"not_there", "sk-123", "nothing to hide", "nothing to hide"},
      {"no_key", "", "text stays", "text stays"},
      {"blank_key", " \t", "text  stays", "text  stays"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeyRedaction(c.key)(c.text), c.redacted) << c.name;
  }
  EXPECT_EQ(KeyRedaction()("sk-123"), "sk-123");
}

TEST(KeyRedaction, RedactsFailuresAndPassesValues) {
  const KeyRedaction redact("sk-9");
  EXPECT_EQ(redact(std::expected<int, std::string>(std::unexpected(std::string("sk-9 refused")))).error(),
            "[redacted] refused");
  // Only the error side is redacted; a value passes through even when it holds the key.
  EXPECT_EQ(redact(std::expected<std::string, std::string>("sk-9")).value(), "sk-9");

  ::testing::internal::CaptureStderr();
  redact.log("openai", "detail=sk-9");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[openai] detail=[redacted]\n");
}

}  // namespace
}  // namespace morvane::model
