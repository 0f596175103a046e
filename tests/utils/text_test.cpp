/*
 * Tests the text helpers that shorten, trim, lower-case and escape UTF-8 strings. Lengths are
 * counted in Unicode scalars and not in bytes, so many cases use characters of two to four bytes.
 * Broken UTF-8 is tried as well, and its treatment differs: the shortening functions replace bad
 * bytes with U+FFFD, while trimming and control escaping keep them.
 */
#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/utf8.hpp"

namespace morvane {
namespace {

struct CompactCase {
  std::string input;
  std::size_t limit;
  std::string expected;
};

TEST(CompactText, CollapsesWhiteSpaceAndShortensByScalars) {
  const std::string e_acute = "\xC3\xA9";      // 2 bytes
  const std::string snowman = "\xE2\x98\x83";  // 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  // The limit applies after white space is collapsed and includes the three dots: "ab  cd" fits in
  // 5, while "ab  cde" becomes six scalars and keeps two before the dots. Limits below 3 still
  // give all three dots, so the result can then exceed the limit. Some literals are split because
  // a following b, c or d would be read as part of the hex escape.
  const CompactCase cases[] = {
      {"  alpha \t\n  beta  ", 240, "alpha beta"},
      {"", 10, ""},
      {" \t\r\n ", 10, ""},
      // Unicode white space: no-break space, ideographic space, line separator.
      {"a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\xA8" "d", 240, "a b c d"},
      // Zero-width space is not White_Space and stays.
      {"a\xE2\x80\x8B" "b", 240, "a\xE2\x80\x8B" "b"},
      {"abcdefghij", 10, "abcdefghij"},
      {"abcdefghijk", 10, "abcdefg..."},
      {"ab  cd", 5, "ab cd"},
      {"ab  cde", 5, "ab..."},
      {"abcd", 3, "..."},
      {"abcd", 1, "..."},
      {"abcd", 0, "..."},
      {"", 0, ""},
      {e_acute + e_acute + e_acute, 3, e_acute + e_acute + e_acute},
      {snowman + snowman + snowman + snowman + snowman, 4, snowman + "..."},
      {emoji + emoji + emoji + emoji + emoji + emoji, 5, emoji + emoji + "..."},
      // Invalid bytes never leak into the result.
      {"a\xFF" "b", 240, "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    const std::string out = compact_text(c.input, c.limit);
    EXPECT_EQ(out, c.expected) << "input: " << c.input << " limit: " << c.limit;
    EXPECT_TRUE(validate_utf8(out).has_value());
  }
}

TEST(CompactText, LongTextComesOutAtExactlyTheLimit) {
  std::string text;
  // Each word collapses to five scalars with its space, 499 in all. Of the 240 allowed, 237 are
  // text, so the cut falls right after a two-byte "ö".
  for (int i = 0; i < 100; ++i) text += "w\xC3\xB6rd  ";
  const std::string out = compact_text(text, 240);
  EXPECT_EQ(count_scalars(out), 240u);
  EXPECT_TRUE(out.ends_with("..."));
  EXPECT_TRUE(validate_utf8(out).has_value());
}

TEST(TrimUnicodeWhitespace, DropsOnlyTheEnds) {
  // White space between other characters stays. A cut-off sequence such as \xE3\x80, the start of
  // an ideographic space, is not white space and must survive a trim working from the end.
  const std::pair<std::string, std::string> cases[] = {
      {"  a b  ", "a b"},
      {"\xE3\x80\x80\xC2\xA0x\xC2\xA0y\n", "x\xC2\xA0y"},
      {"\t\n ", ""},
      {"", ""},
      {"x", "x"},
      // Tails of ASCII spaces, Unicode spaces and stray bytes.
      {"a\xE2\x80\xA8 b \t", "a\xE2\x80\xA8 b"},
      {"a b\xE3\x80\x80 ", "a b"},
      {" a\xC2\xA0\n\xC2\xA0", "a"},
      {"a \xFF", "a \xFF"},
      {"\x80 ", "\x80"},
      {" \xE3\x80", "\xE3\x80"},
      {"\xC2\xA0\xC2", "\xC2"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(trim_unicode_whitespace(input), expected);
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

// Unlike in compact_text, the mark comes on top of the limit: seven letters with limit 6 give six
// letters and the mark.
TEST(TrimmedExcerpt, TrimsThenCutsByScalarsWithTheGivenMark) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  short \n", 10, "short"},
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef~"},
      {"\u00e9\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9~"},  // counts characters, not bytes
      {" a\xff", 5, "a\uFFFD"},                            // invalid bytes are replaced
  };
  for (const auto& c : cases) EXPECT_EQ(trimmed_excerpt(c.text, c.limit, "~"), c.expected) << c.text;
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

TEST(UnicodeLower, FullCaseMappingBeyondAscii) {
  // The same capital sigma becomes two different letters depending on whether it ends the word, so
  // lowering cannot work on one character at a time.
  const std::pair<std::string, std::string> cases[] = {
      {"Report.MD", "report.md"},
      {"\xc3\x84rger", "\xc3\xa4rger"},                    // Ä
      {"\xce\xa3\xce\x9f\xce\xa3", "\xcf\x83\xce\xbf\xcf\x82"},  // ΣΟΣ, final sigma
      {"", ""},
  };
  for (const auto& [text, lowered] : cases) EXPECT_EQ(unicode_lower(text), lowered) << text;
}

TEST(ControlCharacters, FoundAndEscapedWhereverTheyAre) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool contains;
    std::string escaped;
  };
  // Controls are U+0000 to U+001F, U+007F and the range holding U+009B, which takes two bytes in
  // UTF-8. The s suffix keeps the zero byte inside its text. Escapes use upper-case hex digits,
  // unlike the JSON writer's.
  const std::vector<Case> cases = {
      {"plain text \u00e9", false, "plain text \u00e9"},
      {"a\0b"s, true, "a\\u0000b"},
      {"line\r\nend", true, "line\\u000D\\u000Aend"},
      {"del\x7f", true, "del\\u007F"},
      {"c1\xC2\x9b", true, "c1\\u009B"},
      {"nbsp\xC2\xA0", false, "nbsp\xC2\xA0"},  // U+00A0 is white space, not a control
      {"bad\xff\xC2", false, "bad\xff\xC2"},    // bytes that are not UTF-8 are kept as they are
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains_control_character(c.text), c.contains) << c.escaped;
    EXPECT_EQ(escape_control_characters(c.text), c.escaped);
  }
}

}  // namespace
}  // namespace morvane
