/*
 * Checks the UTF-8 helpers against valid, broken and cut-off byte strings. A table of inputs
 * checks where validation finds the first bad sequence and how long it is. Mixed-width text is
 * then counted, cut, decoded scalar by scalar and encoded again, which must give back the same
 * bytes. The last table checks how many replacement characters lossy decoding puts in place of bad
 * bytes.
 */
#include "utils/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace morvane {
namespace {

// An empty error means the bytes are valid. Otherwise the first number is the index where the bad
// sequence starts and the second its length, with nullopt when the input ends before the sequence
// is complete. For xy E2 98 A that is 2 and 2: E2 98 begins well and A breaks it.
struct ValidationCase {
  std::string bytes;
  std::optional<Utf8Error> error;
  const char* why;
};

TEST(ValidateUtf8, NamesTheFirstBadSequenceAndItsIndex) {
  // Some literals are split before a letter because a hex escape takes every hex digit that
  // follows, so \x98A would be read as one escape.
  const ValidationCase cases[] = {
      {"", std::nullopt, "empty"},
      {"plain ascii", std::nullopt, "ascii"},
      {"\xC3\xA9\xE2\x98\x83\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", std::nullopt, "all lengths, max"},
      {"ab\x80", Utf8Error{2, 1}, "lone continuation"},
      {"a\xC0\x80", Utf8Error{1, 1}, "overlong lead C0"},
      {"\xC1\xBF", Utf8Error{0, 1}, "overlong lead C1"},
      {"\xE0\x80\x80", Utf8Error{0, 1}, "overlong three-byte"},
      {"\xED\xA0\x80", Utf8Error{0, 1}, "surrogate"},
      {"\xF0\x80\x80\x80", Utf8Error{0, 1}, "overlong four-byte"},
      {"\xF4\x90\x80\x80", Utf8Error{0, 1}, "above U+10FFFF"},
      {"\xF5\x80", Utf8Error{0, 1}, "lead F5"},
      {"\xFF", Utf8Error{0, 1}, "FF"},
      {"xy\xE2\x98" "A", Utf8Error{2, 2}, "three-byte broken at third"},
      {"\xF0\x9F\x98" "A", Utf8Error{0, 3}, "four-byte broken at fourth"},
      {"\xF0\x9F" "A", Utf8Error{0, 2}, "four-byte broken at third"},
      {"abc\xC3", Utf8Error{3, std::nullopt}, "two-byte cut off"},
      {"\xE2\x98", Utf8Error{0, std::nullopt}, "three-byte cut off"},
      {"ok\xF0\x9F\x98", Utf8Error{2, std::nullopt}, "four-byte cut off"},
      {"abcdefgh\xC3\xA9ijklmnopq\xE2\x98\x83", std::nullopt, "long, ascii runs between"},
      {"0123456789\x80", Utf8Error{10, 1}, "long, bad after a word of ascii"},
      {"01234567\xC3", Utf8Error{8, std::nullopt}, "long, cut off right after a word"},
      {"0123456\xE2\x98" "A01234567", Utf8Error{7, 2}, "long, broken across a word"},
  };
  for (const auto& c : cases) {
    const auto result = validate_utf8(c.bytes);
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << c.why;
    } else {
      // Must be an ASSERT: the next line reads error(), which a valid result does not hold.
      ASSERT_FALSE(result.has_value()) << c.why;
      EXPECT_EQ(result.error(), *c.error) << c.why;
    }
  }
}

TEST(Utf8Scalars, CountAndCutNeverSplitACharacter) {
  // Widths 1, 2, 3, 4 and 1 make 11 bytes but 5 scalars.
  const std::string text = "a\xC3\xA9\xE2\x98\x83\xF0\x9F\x98\x80z";  // a é ☃ 😀 z
  EXPECT_EQ(count_scalars(text), 5u);
  EXPECT_EQ(utf16_length(text), 6u);  // the emoji takes a surrogate pair
  // Counts are in scalars, not bytes, and one past the end, such as 99, returns the whole text.
  const std::pair<std::size_t, std::string> cuts[] = {
      {0, ""},
      {1, "a"},
      {2, "a\xC3\xA9"},
      {3, "a\xC3\xA9\xE2\x98\x83"},
      {4, "a\xC3\xA9\xE2\x98\x83\xF0\x9F\x98\x80"},
      {5, text},
      {99, text},
  };
  for (const auto& [count, expected] : cuts) EXPECT_EQ(cut_to_scalars(text, count), expected);

  // next_scalar moves pos past the character it reads, which is what ends the loop.
  std::size_t pos = 0;
  std::u32string scalars;
  while (pos < text.size()) scalars.push_back(next_scalar(text, pos));
  EXPECT_EQ(scalars, U"a\u00E9\u2603\U0001F600z");
  std::string round_trip;
  for (char32_t c : scalars) append_utf8(round_trip, c);
  EXPECT_EQ(round_trip, text);
}

TEST(DecodeUtf8Lossy, OneReplacementPerMaximalInvalidSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  // ED A0 80 gives three replacements because A0 cannot follow ED, so no two of its bytes form a
  // valid beginning.
  const std::pair<std::string, std::string> cases[] = {
      {"ok", "ok"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xF0\x9F\x98" "A", r + "A"},      // one truncated sequence, one U+FFFD
      {"\xC0\xAF", r + r},                // overlong: each byte on its own
      {"\xED\xA0\x80", r + r + r},        // surrogate: three
      {"\xE2\x98", r},                    // cut off at the end
      {"\x80\x80", r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"x\xE2\x98\x83y", "x\xE2\x98\x83y"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(decode_utf8_lossy(bytes), expected);
}

}  // namespace
}  // namespace morvane
