/*
 * Pins two kinds of identifier built on SHA-256: a readable name with a shortened digest, and a
 * version hash that includes a number. The expected values are written out in full, so any change
 * to the hashed input or the layout fails here.
 */
#include "utils/digest.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "utils/sha256.hpp"

namespace morvane {
namespace {

TEST(ContentNameWithDigest, SafeNameThenSixteenDigitsOfTheWholeText) {
  // The space and the slash each become "_", while the dot stays. The empty text has an empty name
  // part, so its result starts with the hyphen.
  const std::pair<std::string, std::string> cases[] = {
      {"Report 2026/Q1.md", "Report_2026_Q1.md-277ad98b0316559a"},
      {"", "-e3b0c44298fc1c14"},
      // One "_" per character, however many bytes it takes.
      {"h\xC3\xA9 \xE2\x98\x83x", "h___x-3f7652e6e1b1ec50"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(content_name_with_digest(text), expected);
}

TEST(ContentNameWithDigest, NameKeepsEightyCharactersButDigestCoversAll) {
  const std::string long_text = std::string(80, 'a') + std::string(20, 'b');
  const std::string name = content_name_with_digest(long_text);
  EXPECT_EQ(name, std::string(80, 'a') + "-" + sha256_hex(long_text).substr(0, 16));

  std::string wide;
  // 100 characters of two bytes each. Cutting at 80 bytes would leave 40 underscores, so the
  // expected 80 show that characters are counted.
  for (int i = 0; i < 100; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(content_name_with_digest(wide).substr(0, 81), std::string(80, '_') + "-");

  // Texts that share the first 80 characters still differ.
  EXPECT_NE(content_name_with_digest(long_text),
            content_name_with_digest(std::string(80, 'a') + std::string(20, 'c')));
}

TEST(ProcessVersionHash, NumberAndContentBothChangeTheHash) {
  EXPECT_EQ(process_version_hash("abc", 1),
            "process-version-v2-m1-"
            "5dc885f81d2552137bf8de72ee71f493bc6c2971bdf124c953c08a4c4ab741e6");
  // The largest 64-bit unsigned value, which must be printed without a sign or rounding.
  EXPECT_EQ(process_version_hash("", 18446744073709551615u),
            "process-version-v2-m18446744073709551615-"
            "0b5560f7cab6694ff2b8e7cf91757ab4692c9b524491e444be0931b4da5bc064");

  const std::string one = process_version_hash("steps", 1);
  const std::string two = process_version_hash("steps", 2);
  EXPECT_EQ(one, process_version_hash("steps", 1));
  EXPECT_TRUE(one.starts_with("process-version-v2-m1-"));
  EXPECT_TRUE(two.starts_with("process-version-v2-m2-"));
  EXPECT_NE(one, two);
  EXPECT_NE(one, process_version_hash("steps.", 1));
}

}  // namespace
}  // namespace morvane
