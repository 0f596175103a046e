/*
 * Checks how the next fire time follows from a trigger kind, its JSON configuration and a current
 * UTC time. Tables of cases go through one helper, which turns a time, no time or an error into a
 * single text, so successes and refusals are compared in the same way. Separate groups cover
 * clock-time rules, intervals, the order of the configuration checks, and rules or sums that give
 * no usable time. The parsing of weekday names is checked directly at the end.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "triggers/fire_times.hpp"
#include "utils/time.hpp"

namespace morvane::triggers {
namespace {

// One table row. The configuration stays raw JSON text, so a row can hold null, a bare number or a
// value of the wrong type and still reach the code through the parser.
struct FireCase {
  const char* kind;
  const char* config;
  const char* now;
  // The next fire time, "none" for no time, or else the error text.
  std::string expected;
};

// Flattens the nested result: the outer layer is an error or a success, and the success may itself
// hold no time. The check on `now` doesn't stop the test and its value is used straight after, so
// every row needs a timestamp that parses.
std::string outcome(const FireCase& c) {
  auto now = parse_utc_timestamp(c.now);
  EXPECT_TRUE(now.has_value()) << c.now;
  auto next = compute_next_fire_at(c.kind, nlohmann::json::parse(c.config), *now);
  if (!next) return next.error();
  return next->value_or("none");
}

TEST(ComputeNextFireAt, SchedulesFireAtTheirClockTimeOnTheDaysTheirRulePicks) {
  // 2025-03-03 is a Monday. The first two rows fix the boundary: half a second before 09:00 gives
  // the same day, while exactly 09:00 gives the next, so a result lies strictly after now. Months
  // lacking the wanted day are skipped, not clamped: day 31 asked in mid April gives 31 May. March
  // and April 2025 have four Fridays each, so the fifth Friday is 30 May. Hours and minutes are
  // read as integers, which lets "+7:+05" mean 07:05 and "009:5" mean 09:05.
  const FireCase cases[] = {
      {"schedule", R"({"type":"daily","time":"09:00"})", "2025-03-03T08:59:59.5Z", "2025-03-03T09:00:00Z"},
      {"schedule", R"({"type":"daily","time":"09:00"})", "2025-03-03T09:00:00Z", "2025-03-04T09:00:00Z"},
      {"schedule", R"({"rule":{"type":"weekly","weekdays":["mon"],"time":"09:00"}})", "2025-03-03T10:00:00Z",
       "2025-03-10T09:00:00Z"},
      {"schedule", R"({"type":"weekly","weekdays":["mon"],"time":"09:00"})", "2025-03-03T08:00:00Z",
       "2025-03-03T09:00:00Z"},
      // Names that are not weekdays and values that are not texts are passed over.
      {"schedule", R"({"type":"weekly","weekdays":["noday",3,"Monday"],"time":"09:00"})", "2025-03-04T00:00:00Z",
       "2025-03-10T09:00:00Z"},
      {"schedule", R"({"type":"monthly_day","day":31,"time":"08:30"})", "2025-04-15T12:00:00Z",
       "2025-05-31T08:30:00Z"},
      {"schedule", R"({"type":"monthly_day","day":29,"time":"06:00"})", "2025-02-01T00:00:00Z",
       "2025-03-29T06:00:00Z"},
      {"schedule", R"({"type":"monthly_nth_weekday","ordinal":2,"weekday":"tue"})", "2025-03-01T00:00:00Z",
       "2025-03-11T00:00:00Z"},
      {"schedule", R"({"type":"monthly_nth_weekday","ordinal":5,"weekday":"fri"})", "2025-03-03T10:00:00Z",
       "2025-05-30T00:00:00Z"},
      // Defaults: daily at 00:00, also for a time that is not a text or a rule that is not an object.
      {"schedule", R"({})", "2025-03-03T10:00:00Z", "2025-03-04T00:00:00Z"},
      {"schedule", R"({"time":900})", "2025-03-03T10:00:00Z", "2025-03-04T00:00:00Z"},
      {"schedule", R"({"rule":"weekly","time":"09:00"})", "2025-03-03T10:00:00Z", "2025-03-04T00:00:00Z"},
      {"schedule", R"({"time":"+7:+05"})", "2025-03-03T00:00:00Z", "2025-03-03T07:05:00Z"},
      {"schedule", R"({"time":"009:5"})", "2025-03-03T00:00:00Z", "2025-03-03T09:05:00Z"},
  };
  // The streamed configuration and time name the failing row, since all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(outcome(c), c.expected) << c.config << " at " << c.now;
}

TEST(ComputeNextFireAt, IntervalsCountFromNowKeepingItsFraction) {
  // The interval is added to now without rounding: 10:15:30.25 plus 90 minutes is 11:45:30.25. A
  // month counts as 30 days, so 31 January gives 2 March in 2025. A polling trigger keeps its
  // interval in a nested object, beside its other settings. Kinds are matched with their case, so
  // "Interval" is no time-driven kind and gives "none", not an error.
  const FireCase cases[] = {
      {"interval", R"({"every":90,"unit":"minutes"})", "2025-03-03T10:15:30.25Z", "2025-03-03T11:45:30.25Z"},
      {"polling", R"({"url":"http://x","interval":{"every":1,"unit":"months"}})", "2025-01-31T00:00:00Z",
       "2025-03-02T00:00:00Z"},
      {"interval", R"({"every":1,"unit":"seconds"})", "2025-03-03T10:00:00Z", "2025-03-03T10:00:01Z"},
      // Kinds that are not time-driven never look at their configuration.
      {"remote", R"(null)", "2025-03-03T10:00:00Z", "none"},
      {"event", R"({"every":0})", "2025-03-03T10:00:00Z", "none"},
      {"process_event", R"(7)", "2025-03-03T10:00:00Z", "none"},
      {"Interval", R"({"every":1,"unit":"seconds"})", "2025-03-03T10:00:00Z", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c), c.expected) << c.kind << " " << c.config;
}

TEST(ComputeNextFireAt, BadConfigurationsGiveTheirTextInTheOrderOfTheChecks) {
  const char* now = "2025-03-03T10:00:00Z";
  // Where a row has two faults, the expected text shows which check runs first. "256:99" fails on
  // reading the hour before the minute's range matters, and an `every` of 0 is reported before the
  // unknown unit. A polling `interval` that is present but null is an error of its own; the outer
  // `every` and `unit` don't stand in for it.
  const FireCase cases[] = {
      {"schedule", R"({"time":"24:00"})", now, "hour was not in range"},
      {"schedule", R"({"time":"12:60"})", now, "minute was not in range"},
      {"schedule", R"({"time":"12:"})", now, "cannot parse integer from empty string"},
      {"schedule", R"({"time":"0900"})", now, "Schedule time must use HH:MM."},
      {"schedule", R"({"time":"09:00:00"})", now, "Schedule time must use HH:MM."},
      {"schedule", R"({"time":"9a:00"})", now, "invalid digit found in string"},
      {"schedule", R"({"time":"256:99"})", now, "number too large to fit in target type"},
      // The minute's digits come before the hour's range.
      {"schedule", R"({"time":"24:x"})", now, "invalid digit found in string"},
      {"schedule", R"({"type":"hourly"})", now, "Unsupported schedule rule type 'hourly'."},
      {"schedule", R"({"type":"Daily"})", now, "Unsupported schedule rule type 'Daily'."},
      {"schedule", R"({"type":"monthly_nth_weekday","weekday":"tues"})", now,
       "monthly_nth_weekday requires a weekday."},
      {"interval", R"({"every":0,"unit":"fortnights"})", now, "Interval trigger requires a positive 'every' value."},
      {"interval", R"({"every":1,"unit":"Hours"})", now, "Unsupported interval unit 'Hours'."},
      {"interval", R"({"every":1,"unit":"hour"})", now, "Unsupported interval unit 'hour'."},
      {"interval", R"({"unit":"minutes"})", now, "missing field `every`"},
      {"polling", R"({"interval":null,"every":5,"unit":"seconds"})", now,
       "invalid type: null, expected struct IntervalConfig"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c), c.expected) << c.kind << " " << c.config;
}

// A rule that matches no day would be stored without a next time and so be
// due at every scheduler pass; a time past year 9999 cannot be written.
TEST(ComputeNextFireAt, RulesThatMatchNoDayAndTimesOutOfRangeAreRefused) {
  const char* now = "2025-03-03T10:00:00Z";
  const std::string no_day = "Schedule rule matches no day in the next 371 days.";
  const std::string out_of_range = "Trigger next fire time is out of range.";
  // A bare text for `weekdays` isn't read as a list of one, so it picks no day. Two intervals fail
  // for their size: the largest 64-bit count of weeks, and 100000 months, which at 30 days each is
  // 3000000 days, over 8200 years, and so lands past year 9999.
  const FireCase cases[] = {
      {"schedule", R"({"type":"weekly","weekdays":"mon"})", now, no_day},
      {"schedule", R"({"type":"weekly","weekdays":[]})", now, no_day},
      {"schedule", R"({"type":"weekly"})", now, no_day},
      {"schedule", R"({"type":"monthly_day","day":0})", now, no_day},
      {"schedule", R"({"type":"monthly_day","day":32})", now, no_day},
      {"schedule", R"({"type":"monthly_nth_weekday","weekday":"fri","ordinal":0})", now, no_day},
      {"schedule", R"({"type":"monthly_nth_weekday","weekday":"fri","ordinal":6})", now, no_day},
      {"interval", R"({"every":9223372036854775807,"unit":"weeks"})", now, out_of_range},
      {"interval", R"({"every":100000,"unit":"months"})", now, out_of_range},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c), c.expected) << c.kind << " " << c.config;
  // The last representable second is still a fire time.
  EXPECT_EQ(outcome({"interval", R"({"every":251902300799,"unit":"seconds"})", "2017-07-14T02:40:00.5Z", ""}),
            "9999-12-31T23:59:59.5Z");
}

TEST(ParseWeekdayName, ShortAndLongNamesInAnyAsciiCase) {
  // Days are numbered from Monday as 0 to Sunday as 6.
  EXPECT_EQ(parse_weekday_name("mon"), 0);
  EXPECT_EQ(parse_weekday_name("MONDAY"), 0);
  EXPECT_EQ(parse_weekday_name("Sun"), 6);
  EXPECT_EQ(parse_weekday_name("wednesday"), 2);
  // Only the three-letter and the full names count: longer abbreviations, a leading space and the
  // empty text give no value.
  for (const char* other : {"tues", "thur", " mon", "", "mo"}) EXPECT_EQ(parse_weekday_name(other), std::nullopt) << other;
}

}  // namespace
}  // namespace morvane::triggers
