/*
 * Checks the three pure helpers behind a retry: reading a Retry-After header, choosing the wait
 * before the next attempt, and shortening an error body for a message.
 */
#include "model/detail/transport/model_retry.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace morvane::model {
namespace {

using namespace std::chrono_literals;

TEST(ModelRetry, RetryAfterReadsSecondsOrAnHttpDate) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> expected;
  };
  // The largest 64-bit number is accepted and one more is refused, not wrapped. A past date means
  // no wait, so it gives 0 rather than nothing.
  const std::vector<Case> cases = {
      {"5", 5},
      {"  +7\t", 7},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0},
      {"Wed, 21 Oct 2015 07:28:00", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT later", std::nullopt},
      {"1.5", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"5\x01", std::nullopt},
      {"5 s", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(retry_after_seconds({{"Retry-After", c.value}}), c.expected);
  }
  EXPECT_EQ(retry_after_seconds({}), std::nullopt);
  // Header names match in either case, and the first match wins.
  EXPECT_EQ(retry_after_seconds({{"retry-after", "3"}, {"Retry-After", "9"}}), 3u);

  // A date ahead waits until it.
  const std::time_t ahead = std::time(nullptr) + 20;
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&ahead));
  const auto wait = retry_after_seconds({{"Retry-After", date}});
  ASSERT_TRUE(wait.has_value()) << date;
  // The date holds whole seconds and the clock may tick before it is read, so slightly less than
  // 20 is accepted.
  EXPECT_GE(*wait, 18u);
  EXPECT_LE(*wait, 20u);
}

TEST(ModelRetry, DelayDoublesWithJitterAndNeverPassesThirtySeconds) {
  // The jitter differs from call to call, so the bounds are tried fifty times.
  for (int round = 0; round < 50; ++round) {
    const auto first = model_retry_delay_for(std::nullopt, 1);
    EXPECT_GE(first, 300ms);
    EXPECT_LE(first, 600ms);
    const auto second = model_retry_delay_for(std::nullopt, 2);
    EXPECT_GE(second, 600ms);
    EXPECT_LE(second, 900ms);
  }
  // Doubling from 300 ms gives 300 * 256 = 76800 ms at attempt 9, which the cap cuts to 30 s.
  // Attempt 40 checks that much further doubling does not overflow.
  EXPECT_EQ(model_retry_delay_for(std::nullopt, 9), 30s);
  EXPECT_EQ(model_retry_delay_for(std::nullopt, 40), 30s);
  EXPECT_EQ(model_retry_delay_for(5, 1), 5s);
  EXPECT_EQ(model_retry_delay_for(0, 2), 0ms);
  EXPECT_EQ(model_retry_delay_for(120, 1), 30s);
  EXPECT_EQ(model_retry_delay_for(18446744073709551615ULL, 1), 30s);
}

TEST(ModelRetry, ErrorExcerptCutsAfterAThousandCharacters) {
  EXPECT_EQ(truncate_error_body(std::string(1000, 'a')), std::string(1000, 'a'));
  EXPECT_EQ(truncate_error_body(std::string(1001, 'a')), std::string(1000, 'a') + "...");
  std::string wide;
  // Each of these characters takes two bytes. The cut counts characters, so 2000 bytes remain and
  // none is split.
  for (int i = 0; i < 1001; ++i) wide += "\xC3\xA9";
  std::string cut;
  for (int i = 0; i < 1000; ++i) cut += "\xC3\xA9";
  EXPECT_EQ(truncate_error_body(wide), cut + "...");
  std::string wide_short;
  // 600 characters are 1200 bytes: over a thousand bytes, but still under the limit in characters.
  for (int i = 0; i < 600; ++i) wide_short += "\xC3\xA9";
  EXPECT_EQ(truncate_error_body(wide_short), wide_short);
}

}  // namespace
}  // namespace morvane::model
