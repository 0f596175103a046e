/*
 * Checks that form-encoded pairs survive a round trip and that decoding tolerates malformed input.
 */
#include <gtest/gtest.h>

#include "utils/form_url.hpp"

namespace morvane {
namespace {

TEST(FormUrlTest, PairsRoundTripAndMalformedEscapesStayAsWritten) {
  const std::vector<std::pair<std::string, std::string>> pairs = {{"scope", "openid email https://x/y"},
                                                                  {"a&b", "c=d"}};
  const std::string text = form_url_encode_pairs(pairs);
  EXPECT_EQ(text, "scope=openid+email+https%3A%2F%2Fx%2Fy&a%26b=c%3Dd");
  EXPECT_EQ(form_url_decode_pairs(text), pairs);
  // Empty segments are skipped, a name without "=" gets an empty value, %41 becomes A and "+" a
  // space.
  EXPECT_EQ(form_url_decode_pairs("&code&x=%zz%4&&y=%41+"),
            (std::vector<std::pair<std::string, std::string>>{{"code", ""}, {"x", "%zz%4"}, {"y", "A "}}));
}

}  // namespace
}  // namespace morvane
