#include "utils/time.hpp"

#include <fmt/format.h>

namespace morvane {

namespace {

constexpr std::int64_t seconds_per_day = 86'400;
constexpr std::uint32_t nanos_per_second = 1'000'000'000;

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date from days since 1970-01-01 (H. Hinnant's
// algorithm), in 64 bits so that far-off times reach the year check instead
// of overflowing.
CivilDate civil_from_days(std::int64_t days) {
  days += 719'468;
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const std::int64_t doe = days - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::expected<std::string, std::string> format_utc_timestamp(std::int64_t unix_seconds,
                                                             std::uint32_t nanoseconds) {
  if (nanoseconds >= nanos_per_second) {
    unix_seconds += nanoseconds / nanos_per_second;
    nanoseconds %= nanos_per_second;
  }
  const std::int64_t days = floor_div(unix_seconds, seconds_per_day);
  const std::int64_t second_of_day = unix_seconds - days * seconds_per_day;
  const CivilDate date = civil_from_days(days);
  if (date.year < 0 || date.year > 9999)
    return std::unexpected(
        fmt::format("The {} component cannot be formatted into the requested format.", "year"));

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month,
                                date.day, second_of_day / 3600, (second_of_day / 60) % 60,
                                second_of_day % 60);
  if (nanoseconds != 0) {
    std::string fraction = fmt::format("{:09}", nanoseconds);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out.append(".").append(fraction);
  }
  out.append("Z");
  return out;
}

std::expected<std::string, std::string> format_utc_timestamp(
    std::chrono::system_clock::time_point when) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const std::int64_t seconds = floor_div(since_epoch, nanos_per_second);
  const auto nanos = static_cast<std::uint32_t>(since_epoch - seconds * nanos_per_second);
  return format_utc_timestamp(seconds, nanos);
}

std::expected<std::string, std::string> utc_timestamp_now() {
  return format_utc_timestamp(std::chrono::system_clock::now());
}

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace morvane
