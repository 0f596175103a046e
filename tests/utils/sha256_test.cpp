/*
 * Checks SHA-256 against fixed digests, both in one call and fed byte by byte, and checks the text
 * comparison equal_in_constant_time.
 */
#include "utils/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morvane {
namespace {

TEST(Sha256, KnownDigestsInOneGoAndInPieces) {
  // The last input holds a zero byte, so its length is given: 18 + 1 + 3 = 22.
  const std::pair<std::string, std::string> vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("process-version-v2\0abc", 22),
       "5dc885f81d2552137bf8de72ee71f493bc6c2971bdf124c953c08a4c4ab741e6"},
  };
  for (const auto& [input, hex] : vectors) {
    EXPECT_EQ(sha256_hex(input), hex);
    Sha256 pieces;
    // The empty input makes no update call at all, so finish must also work on a fresh object.
    for (char c : input) pieces.update(std::string_view(&c, 1));
    EXPECT_EQ(pieces.finish(), sha256(input));
  }
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

TEST(ConstantTimeEqual, ComparesWholeTextsOfAnyLength) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The view of "a\0b" spans three bytes; a comparison stopping at the zero byte would call it
  // equal to "a".
  for (const Case& c : {Case{"", "", true}, Case{"abc", "abc", true}, Case{"abc", "abd", false},
                        Case{"abc", "ab", false}, Case{"", "a", false}, Case{std::string_view("a\0b", 3), "a", false}})
    EXPECT_EQ(equal_in_constant_time(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace morvane
