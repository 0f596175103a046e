/*
 * Checks that a body is passed through unchanged when it is valid UTF-8 and is otherwise refused
 * with the position of the first bad sequence.
 */
#include "utils/body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace morvane {
namespace {

TEST(DecodeTextBody, KeepsValidTextAndDescribesBadBytes) {
  EXPECT_EQ(decode_text_body("h\xC3\xA9llo").value(), "h\xC3\xA9llo");
  // Indexes count bytes: the two-byte é puts the next error at 2. A sequence cut off by the end is
  // called incomplete.
  const std::pair<std::string, std::string> failures[] = {
      {"abc\xFF" "def", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"\xC3\xA9\xF0\x9F\x98" "A", "invalid utf-8 sequence of 3 bytes from index 2"},
      {"abc\xE2\x98", "incomplete utf-8 byte sequence from index 3"},
  };
  for (const auto& [bytes, text] : failures) {
    const auto result = decode_text_body(bytes);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error(), text);
  }
}

}  // namespace
}  // namespace morvane
