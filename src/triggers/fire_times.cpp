/*
 * Turns a trigger's kind and JSON config into the UTC text of its next fire time.
 * compute_next_fire_at splits `now` into seconds and nanoseconds and hands it to the interval
 * path, which adds a fixed length, or to the schedule path, which walks forward day by day until a
 * calendar rule accepts one. Both read their settings from a nested member if there is one and
 * otherwise from the config itself, and both end in fire_text. Nothing is kept between calls, and
 * a config that cannot be used comes back as error text.
 */
#include "triggers/fire_times.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "utils/json/codec.hpp"
#include "utils/time.hpp"

namespace morvane::triggers {
namespace {

using NextFire = std::expected<std::optional<std::string>, std::string>;
using std::chrono::days;
using std::chrono::sys_days;

// 9999-12-31T23:59:59Z, the last whole second the system's times hold.
constexpr std::int64_t kLastFireSecond = 253'402'300'799;
constexpr std::int64_t kSecondsPerDay = 86'400;
// 53 weeks, counted from today as offsets 0 to 370. Day 31 and a fifth weekday of the month both
// come round within that span, so a search that runs out means the rule can match nothing, such as
// day 32 or an empty weekday list.
constexpr std::int64_t kScheduleSearchDays = 371;

struct IntervalUnit {
  std::string_view name;
  std::int64_t seconds;
};
// Names are compared exactly, so "day" and "Days" are both unsupported.
constexpr std::array<IntervalUnit, 6> kIntervalUnits{{{"seconds", 1},
                                                      {"minutes", 60},
                                                      {"hours", 3'600},
                                                      {"days", 86'400},
                                                      {"weeks", 604'800},
                                                      {"months", 2'592'000}}};

// A time since the Unix epoch. `nanos` is 0 to 999,999,999 and counts forward from `seconds`, even
// before 1970.
struct FireClock {
  std::int64_t seconds;
  std::uint32_t nanos;
};

// Rounds down and not towards zero, so that `nanos` cannot be negative: half a second before the
// epoch gives seconds -1 and nanos 500,000,000.
FireClock split_clock(std::chrono::system_clock::time_point now) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(nanos);
  return {seconds.count(), static_cast<std::uint32_t>((nanos - seconds).count())};
}

// A success here holds text. The empty optional, meaning "not time-driven", comes from
// compute_next_fire_at alone.
NextFire fire_text(std::int64_t seconds, std::uint32_t nanos) {
  auto text = format_utc_timestamp(seconds, nanos);
  if (!text) return std::unexpected(std::string(kNextFireOutOfRange));
  return std::optional<std::string>(std::move(*text));
}

NextFire next_interval_fire(const nlohmann::json& config, FireClock now) {
  // An "interval" member wins whatever its type, even null, and decoding it then decides. Without
  // one the config itself must hold "every" and "unit".
  const nlohmann::json* source = &config;
  if (config.is_object()) {
    if (auto found = config.find("interval"); found != config.end()) source = &*found;
  }
  auto interval = json::from_json_value<IntervalConfig>(*source);
  if (!interval) return std::unexpected(std::move(interval.error()));
  // Zero or less would give a fire time that is not later than `now`.
  if (interval->every < 1) return std::unexpected(std::string(kIntervalEveryNotPositive));
  const IntervalUnit* unit = nullptr;
  for (const auto& candidate : kIntervalUnits)
    if (candidate.name == interval->unit) unit = &candidate;
  if (!unit) return std::unexpected(fmt::format(fmt::runtime(kUnsupportedIntervalUnit), interval->unit));
  std::int64_t length = 0;
  // The product is tested for overflow first, and the limit is then checked by subtraction,
  // because now.seconds + length could itself overflow. With now.seconds at 1,700,000,000 the
  // longest length allowed is 251,702,300,799.
  if (__builtin_mul_overflow(interval->every, unit->seconds, &length) || length > kLastFireSecond - now.seconds)
    return std::unexpected(std::string(kNextFireOutOfRange));
  // The fraction of the second is carried over: 2 "hours" adds exactly 7,200 seconds to `now`.
  return fire_text(now.seconds + length, now.nanos);
}

// An unsigned decimal of at most 255 with an optional "+", read as the
// hour or minute of a schedule time.
std::expected<unsigned, std::string> parse_clock_number(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  // One sign is dropped, so "+7" reads as 7, while "+" alone and "-7" are invalid digits.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string("invalid digit found in string"));
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so `value` is at most 255 * 10 + 9 = 2,559 before the test and
    // cannot overflow however long the text is. Values from 24 or 60 up to 255 pass here and meet
    // the caller's own range checks.
    if (value > 255) return std::unexpected(std::string("number too large to fit in target type"));
  }
  return value;
}

// A member of the wrong type is treated like a missing one: a "time" of 9 instead of "09:00" means
// the fallback "00:00" and is no error.
std::string rule_text(const nlohmann::json& rule, const char* key, const char* fallback) {
  if (!rule.is_object()) return fallback;
  auto found = rule.find(key);
  return found != rule.end() && found->is_string() ? found->get<std::string>() : std::string(fallback);
}

// A non-negative integer field; anything else gives 1.
std::uint64_t rule_count(const nlohmann::json& rule, const char* key) {
  if (!rule.is_object()) return 1;
  auto found = rule.find(key);
  if (found == rule.end()) return 1;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  // The JSON library marks parsed non-negative integers as unsigned, but a value built from a
  // signed C++ integer stays signed, so both forms are read. Zero is returned as it is and matches
  // no day.
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return found->get<std::uint64_t>();
  return 1;
}

// A missing, non-string or unknown weekday all give none, and read_day_rule reports them with the
// same text.
std::optional<int> rule_weekday(const nlohmann::json& rule) {
  if (!rule.is_object()) return std::nullopt;
  auto found = rule.find("weekday");
  if (found == rule.end() || !found->is_string()) return std::nullopt;
  return parse_weekday_name(found->get_ref<const std::string&>());
}

// Entries that are no weekday name are dropped without an error: ["mon", "xyz", 3] gives {0}. An
// empty result accepts no day.
std::vector<int> rule_weekdays(const nlohmann::json& rule) {
  std::vector<int> out;
  if (!rule.is_object()) return out;
  auto found = rule.find("weekdays");
  if (found == rule.end() || !found->is_array()) return out;
  for (const auto& item : *found)
    if (item.is_string())
      if (auto day = parse_weekday_name(item.get_ref<const std::string&>())) out.push_back(*day);
  return out;
}

// Which days a schedule rule accepts, once its type is known to be valid.
struct DayRule {
  std::string type;
  std::vector<int> weekdays;
  std::uint64_t day = 1;
  std::uint64_t ordinal = 1;
  int weekday = 0;

  bool accepts(sys_days candidate) const {
    const std::chrono::year_month_day date{candidate};
    // The ISO number runs from Monday 1 to Sunday 7; less 1 it matches the numbers of
    // parse_weekday_name.
    const int candidate_weekday = static_cast<int>(std::chrono::weekday{candidate}.iso_encoding()) - 1;
    const auto day_of_month = static_cast<unsigned>(date.day());
    if (type == "daily") return true;
    if (type == "weekly")
      return std::find(weekdays.begin(), weekdays.end(), candidate_weekday) != weekdays.end();
    if (type == "monthly_day") return day == day_of_month;
    // What is left is "monthly_nth_weekday", as read_day_rule lets no other type through. Days 1
    // to 7 are the first of their weekday, 8 to 14 the second, and so on: the 15th gives 14 / 7 +
    // 1 = 3. An ordinal of 5 skips months without a fifth such weekday.
    return candidate_weekday == weekday && ordinal == (day_of_month - 1) / 7 + 1;
  }
};

// Fills in just the fields its type uses; the others keep their defaults, which DayRule::accepts
// does not consult for that type.
std::expected<DayRule, std::string> read_day_rule(const nlohmann::json& rule) {
  DayRule out;
  out.type = rule_text(rule, "type", "daily");
  if (out.type == "weekly") {
    out.weekdays = rule_weekdays(rule);
  } else if (out.type == "monthly_day") {
    out.day = rule_count(rule, "day");
  } else if (out.type == "monthly_nth_weekday") {
    auto weekday = rule_weekday(rule);
    if (!weekday) return std::unexpected(std::string(kNthWeekdayNeedsWeekday));
    out.weekday = *weekday;
    out.ordinal = rule_count(rule, "ordinal");
  } else if (out.type != "daily") {
    return std::unexpected(fmt::format(fmt::runtime(kUnsupportedScheduleRule), out.type));
  }
  return out;
}

NextFire next_schedule_fire(const nlohmann::json& config, FireClock now) {
  const nlohmann::json* rule = &config;
  if (config.is_object()) {
    if (auto found = config.find("rule"); found != config.end()) rule = &*found;
  }
  const std::string time = rule_text(*rule, "time", "00:00");
  const auto colon = time.find(':');
  // Exactly one colon is required, but not two digits on each side: "9:5" is 09:05, and "09:30:00"
  // is refused.
  if (colon == std::string::npos || time.find(':', colon + 1) != std::string::npos)
    return std::unexpected(std::string(kScheduleTimeForm));
  auto hour = parse_clock_number(std::string_view(time).substr(0, colon));
  if (!hour) return std::unexpected(std::move(hour.error()));
  auto minute = parse_clock_number(std::string_view(time).substr(colon + 1));
  if (!minute) return std::unexpected(std::move(minute.error()));
  if (*hour > 23) return std::unexpected(std::string(kHourOutOfRange));
  if (*minute > 59) return std::unexpected(std::string(kMinuteOutOfRange));
  const std::int64_t time_of_day = *hour * 3'600 + *minute * 60;

  // The UTC date of `now`. Today is the first candidate, so a time still to come today can be
  // chosen: with "09:30" (34,200 seconds) and a daily rule, 08:00 gives today and 10:00 gives
  // tomorrow.
  const auto today = std::chrono::floor<days>(std::chrono::sys_seconds(std::chrono::seconds(now.seconds)));
  std::optional<DayRule> day_rule;
  for (std::int64_t offset = 0; offset < kScheduleSearchDays; ++offset) {
    const sys_days candidate = today + days(offset);
    const std::int64_t at = candidate.time_since_epoch().count() * kSecondsPerDay + time_of_day;
    if (at > kLastFireSecond) return std::unexpected(std::string(kNextFireOutOfRange));
    // Whole minutes: later than `now` exactly when its second is.
    if (at <= now.seconds) continue;
    // Read once, at the first candidate later than `now`, so errors in the time text are reported
    // before errors in the rule.
    if (!day_rule) {
      auto read = read_day_rule(*rule);
      if (!read) return std::unexpected(std::move(read.error()));
      day_rule = std::move(*read);
    }
    if (day_rule->accepts(candidate)) return fire_text(at, 0);
  }
  return std::unexpected(std::string(kScheduleMatchesNoDay));
}

}  // namespace

std::optional<int> parse_weekday_name(std::string_view name) {
  // The index is the returned number, so the order must stay Monday first to agree with
  // DayRule::accepts.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kNames{{{"mon", "monday"},
                                                                                        {"tue", "tuesday"},
                                                                                        {"wed", "wednesday"},
                                                                                        {"thu", "thursday"},
                                                                                        {"fri", "friday"},
                                                                                        {"sat", "saturday"},
                                                                                        {"sun", "sunday"}}};
  std::string folded(name);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (folded == kNames[i].first || folded == kNames[i].second) return static_cast<int>(i);
  return std::nullopt;
}

NextFire compute_next_fire_at(std::string_view kind, const nlohmann::json& config,
                              std::chrono::system_clock::time_point now) {
  if (kind == "interval" || kind == "polling") return next_interval_fire(config, split_clock(now));
  if (kind == "schedule") return next_schedule_fire(config, split_clock(now));
  // A success without a time, which callers must tell apart from an error.
  return std::optional<std::string>();
}

}  // namespace morvane::triggers
