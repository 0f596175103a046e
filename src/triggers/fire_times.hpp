#pragma once

// When a time-driven trigger fires next: interval and polling triggers after
// a fixed length of time, schedule triggers at a UTC clock time on the days
// a calendar rule picks. Counted from `now` alone; missed times are not
// caught up.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "utils/json/record.hpp"

namespace morvane::triggers {

// The length of time of interval and polling triggers. "months" are 30 days.
struct IntervalConfig {
  std::int64_t every = 0;
  std::string unit;
};

inline auto json_record(json::Of<IntervalConfig>) {
  using R = IntervalConfig;
  return json::record<R>("IntervalConfig", json::field(&R::every, "every"), json::field(&R::unit, "unit"));
}

inline constexpr const char* kIntervalEveryNotPositive = "Interval trigger requires a positive 'every' value.";
inline constexpr const char* kUnsupportedIntervalUnit = "Unsupported interval unit '{}'.";
inline constexpr const char* kScheduleTimeForm = "Schedule time must use HH:MM.";
inline constexpr const char* kHourOutOfRange = "hour was not in range";
inline constexpr const char* kMinuteOutOfRange = "minute was not in range";
inline constexpr const char* kUnsupportedScheduleRule = "Unsupported schedule rule type '{}'.";
inline constexpr const char* kNthWeekdayNeedsWeekday = "monthly_nth_weekday requires a weekday.";
// A rule that matches no day would otherwise be stored without a next time,
// and such a trigger is due at every scheduler pass.
inline constexpr const char* kScheduleMatchesNoDay = "Schedule rule matches no day in the next 371 days.";
// Past 9999-12-31T23:59:59.999999999Z, or a length that does not fit in 64 bits.
inline constexpr const char* kNextFireOutOfRange = "Trigger next fire time is out of range.";

// Monday 0 to Sunday 6 from "mon"/"monday" ... "sun"/"sunday", ASCII case
// folded; any other text gives none.
std::optional<int> parse_weekday_name(std::string_view name);

// The next fire time as RFC 3339 UTC text, or none for kinds that are not
// time-driven ("remote", "event", "process_event", unknown kinds).
std::expected<std::optional<std::string>, std::string> compute_next_fire_at(std::string_view kind,
                                                                           const nlohmann::json& config,
                                                                           std::chrono::system_clock::time_point now);

}  // namespace morvane::triggers
