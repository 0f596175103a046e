/*
 * Tests writing UTC timestamps from seconds and nanoseconds or from a time point, and reading them
 * back. Writing gives one form, with Z and the shortest fraction, while reading also takes
 * offsets, trailing zeros and lower-case letters. Both report failure through their result, with a
 * fixed text for years that do not fit and the quoted input for bad timestamps.
 */
#include "utils/time.hpp"
#include "text_patterns/text_patterns.hpp"

#include <gtest/gtest.h>


namespace morvane {
namespace {

struct TimestampCase {
  std::int64_t seconds;
  std::uint32_t nanos;
  const char* expected;
};

TEST(FormatUtcTimestamp, FractionWrittenOnlyWhenNonZeroWithoutTrailingZeros) {
  // The nanoseconds always count forward from the second, also before 1970: -1 with 500000000 is
  // half a second before the epoch. Zeros are dropped only at the end of the fraction, so 1
  // nanosecond keeps its eight leading zeros.
  const TimestampCase cases[] = {
      {1797324364, 0, "2026-12-15T08:46:04Z"},
      {1797324364, 123456700, "2026-12-15T08:46:04.1234567Z"},
      {1797324364, 500000000, "2026-12-15T08:46:04.5Z"},
      {1797324364, 120000000, "2026-12-15T08:46:04.12Z"},
      {1797324364, 1, "2026-12-15T08:46:04.000000001Z"},
      {1797324364, 999999999, "2026-12-15T08:46:04.999999999Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {951825600, 0, "2000-02-29T12:00:00Z"},
      {-1, 500000000, "1969-12-31T23:59:59.5Z"},
      {-62135596800, 0, "0001-01-01T00:00:00Z"},
      {-62167219200, 0, "0000-01-01T00:00:00Z"},
      {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    const auto text = format_utc_timestamp(c.seconds, c.nanos);
    ASSERT_TRUE(text.has_value()) << c.seconds;
    EXPECT_EQ(*text, c.expected);
  }
}

TEST(FormatUtcTimestamp, YearsBeyondFourDigitsFail) {
  const std::string failure = "The year component cannot be formatted into the requested format.";
  // The first two lie one second outside the years 0000 to 9999; the other two are far enough out
  // to expose arithmetic that wraps round.
  const std::int64_t cases[] = {253402300800, -62167219201, INT64_MAX / 2, INT64_MIN / 2};
  for (const auto seconds : cases) {
    const auto text = format_utc_timestamp(seconds, 0);
    ASSERT_FALSE(text.has_value()) << seconds;
    EXPECT_EQ(text.error(), failure);
  }
}

TEST(FormatUtcTimestamp, TimePointKeepsNanosecondsAndFloorsBeforeEpoch) {
  using namespace std::chrono;
  const system_clock::time_point at_fraction{
      duration_cast<system_clock::duration>(seconds(1797324364) + milliseconds(120))};
  EXPECT_EQ(format_utc_timestamp(at_fraction).value(), "2026-12-15T08:46:04.12Z");
  // A quarter second before the epoch must round down to second -1 with 750000000 nanoseconds;
  // rounding toward zero would leave a negative fraction.
  const system_clock::time_point before_epoch{
      duration_cast<system_clock::duration>(milliseconds(-250))};
  EXPECT_EQ(format_utc_timestamp(before_epoch).value(), "1969-12-31T23:59:59.75Z");
}

TEST(UtcTimestampNow, HasTheStoredForm) {
  const auto now = utc_timestamp_now();
  ASSERT_TRUE(now.has_value());
  // The last fraction digit must be 1 to 9, which rules out trailing zeros and a bare dot; the
  // whole fraction may be missing.
  const std::string form = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?Z)";
  EXPECT_TRUE(morvane::testing::whole_match(*now, form)) << *now;
}

TEST(ParseUtcTimestamp, ReadsWhatIsWrittenAndOffsets) {
  using namespace std::chrono;
  const system_clock::time_point at_fraction{
      duration_cast<system_clock::duration>(seconds(1797324364) + milliseconds(120))};
  EXPECT_EQ(parse_utc_timestamp("2026-12-15T08:46:04.12Z").value(), at_fraction);
  // 10:46:04 at +02:00 is 08:46:04 in UTC, the same instant as above.
  EXPECT_EQ(parse_utc_timestamp("2026-12-15T10:46:04.120+02:00").value(), at_fraction);
  EXPECT_EQ(parse_utc_timestamp("1969-12-31t23:59:59z").value(), system_clock::time_point(seconds(-1)));
  // February 30 has the right shape but is no real date. The others break the form: a space for
  // the T, no offset, a dot without digits, an offset without its colon.
  for (const char* bad : {"", "2026-02-30T00:00:00Z", "2026-12-15 08:46:04Z", "2026-12-15T08:46:04", "2026-12-15T08:46:04.Z",
                          "2026-12-15T08:46:04+0200"}) {
    const auto parsed = parse_utc_timestamp(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error(), std::string("invalid RFC 3339 timestamp '") + bad + "'");
  }
}

}  // namespace
}  // namespace morvane
