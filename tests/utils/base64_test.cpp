/*
 * Pins the exact output of base64 encoding, both padded and in the unpadded URL form, and the
 * strictness of decoding. Decoding accepts one spelling per byte string. Anything else gives an
 * error text that names the first problem found and, except for a wrong length, its index.
 */
#include "utils/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace morvane {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xFF\xFE\x3F", 4), "AP/+Pw=="},
  };
  for (const auto& [raw, encoded] : vectors) {
    EXPECT_EQ(base64_encode(raw), encoded);
    const auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded << ": " << decoded.error();
    EXPECT_EQ(*decoded, raw);
  }
  std::string all;
  // 7 is odd, so i * 7 modulo 256 goes through all 256 byte values, three times over the 768
  // steps.
  for (int i = 0; i < 256 * 3; ++i) all.push_back(static_cast<char>(i * 7));
  EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
}

TEST(Base64, UrlFormHasNoPaddingAndTheUrlAlphabet) {
  // The bits split into the values 62, 63, 62, 63, which the standard alphabet would write as
  // "+/+/".
  EXPECT_EQ(base64url_encode_unpadded("\xfb\xff\xbf"), "-_-_");
  EXPECT_EQ(base64url_encode_unpadded("ab"), "YWI");
  EXPECT_EQ(base64url_encode_unpadded(""), "");
}

TEST(Base64, DecodeRefusesAnythingButTheCanonicalForm) {
  // Length is checked first: "Zm 9v" reports length 5, not its space. Trailing bits must be zero:
  // "Zg==" is accepted, but in "Zh==" the h is 33, binary 100001, and its low four bits belong to
  // no byte.
  const std::pair<std::string, std::string> cases[] = {
      {"Zg", "invalid base64: length 2 is not a multiple of 4"},
      {"Zm8", "invalid base64: length 3 is not a multiple of 4"},
      {"Zg=", "invalid base64: length 3 is not a multiple of 4"},
      {"Zg===", "invalid base64: length 5 is not a multiple of 4"},
      {"Z===", "invalid base64: misplaced padding at index 1"},
      {"====", "invalid base64: misplaced padding at index 0"},
      {"Zg==Zm8=", "invalid base64: misplaced padding at index 2"},
      {"Z=g=", "invalid base64: misplaced padding at index 1"},
      {"Zm 9v", "invalid base64: length 5 is not a multiple of 4"},
      {"Zm9v\nYmFy", "invalid base64: length 9 is not a multiple of 4"},
      {"Zm 9vYmF", "invalid base64: byte 0x20 at index 2"},
      {"Zm9\tYmFy", "invalid base64: byte 0x09 at index 3"},
      {"Zm9-", "invalid base64: byte 0x2d at index 3"},
      {"Zm9_", "invalid base64: byte 0x5f at index 3"},
      {"Zm9\xC3\xA9Zg=", "invalid base64: byte 0xc3 at index 3"},
      {"Zh==", "invalid base64: non-zero trailing bits at index 1"},
      {"Zm9=", "invalid base64: non-zero trailing bits at index 2"},
      {"AP/+Px==", "invalid base64: non-zero trailing bits at index 5"},
  };
  for (const auto& [input, text] : cases) {
    const auto decoded = base64_decode(input);
    ASSERT_FALSE(decoded.has_value()) << input;
    EXPECT_EQ(decoded.error(), text) << input;
  }
}

}  // namespace
}  // namespace morvane
