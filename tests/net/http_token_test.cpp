/*
 * Tries the token predicate on each of the 256 byte values alone, so a failure prints the number
 * of the byte that was wrongly accepted or refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/http_token.hpp"

namespace morvane::net {
namespace {

TEST(HttpToken, EveryTokenCharacterAndNoOtherByte) {
  EXPECT_TRUE(is_http_token("!#$%&'*+-.^_`|~09azAZ"));
  EXPECT_FALSE(is_http_token(""));
  for (int c = 0; c < 256; ++c) {
    const bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       std::string("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string::npos;
    EXPECT_EQ(is_http_token(std::string(1, static_cast<char>(c))), token) << c;
  }
}

}  // namespace
}  // namespace morvane::net
