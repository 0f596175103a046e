/*
 * Turns UTC timestamps into text and back by plain calendar arithmetic, without the system's time
 * zone functions. Writing splits a time into days and seconds of the day, both rounded down so
 * that times before 1970 work, and turns the days into a date. Reading checks each field, turns
 * the date into days and takes the zone offset away. Both directions meet in the pair
 * civil_from_days and days_from_civil, which must stay exact inverses.
 */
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
  // Counts from 0000-03-01 instead. With years that begin in March the leap day comes last, so the
  // month formula needs no leap case. Day 0 becomes 719468: era 4, day 135080 of the era, year 369
  // of the era, day 306 of that year, which is 1 January 1970.
  days += 719'468;
  // An era is 400 years, or 146097 days. Taking 146096 off a negative count makes the division
  // round down, which keeps doe within 0..146096.
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const std::int64_t doe = days - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Division rounded down for either sign: -1 / 86400 gives -1, where the language gives 0. One
// second before the epoch is thus day -1, second 86399.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (the inverse above).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // January and February are counted with the year before: 1970-01-01 is day 306 of year 1969,
  // which comes back to day 0.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yoe = year - era * 400;
  const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

// Takes ASCII digits only, so a sign or a space fails. The bounds are checked first, which lets
// callers ask past the end of a short text; out is meaningful only on success.
bool read_digits(std::string_view text, std::size_t at, std::size_t count, unsigned& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

// month must be 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is not.
unsigned days_in_month(unsigned year, unsigned month) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// `count` decimal digits of `value`, leading zeros included.
void put_digits(char* out, std::uint32_t value, std::size_t count) {
  // Filled from the right, so 7 in two places is "07"; digits that do not fit in count are
  // dropped.
  for (std::size_t i = count; i > 0; --i) {
    out[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

std::expected<std::chrono::system_clock::time_point, std::string> parse_utc_timestamp(std::string_view text) {
  const auto invalid = [&] {
    return std::unexpected(fmt::format("invalid RFC 3339 timestamp '{}'", text));
  };
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The shortest valid text has 20 characters, ending in "Z". The size test stands before the
  // first direct index and covers the later ones.
  if (!read_digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !read_digits(text, 5, 2, month) ||
      text[7] != '-' || !read_digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !read_digits(text, 11, 2, hour) || text[13] != ':' || !read_digits(text, 14, 2, minute) || text[16] != ':' ||
      !read_digits(text, 17, 2, second))
    return invalid();
  // The month is tested before days_in_month uses it. Second 60 is taken as a leap second and
  // lands on the next minute: 23:59:60 is the following midnight.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60)
    return invalid();
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (text[at] == '.') {
    std::size_t digits = 0;
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits after the ninth are read but dropped, so a finer fraction is cut, not rounded.
      if (digits < 9) nanos = nanos * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return invalid();
    // Scales a short fraction to nanoseconds: ".5" is read as 5 and becomes 500000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset = 0;
  const std::string_view zone = text.substr(at);
  // UTC itself leaves the offset at 0.
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    unsigned oh = 0, om = 0;
    if (!read_digits(zone, 1, 2, oh) || !read_digits(zone, 4, 2, om) || oh > 23 || om > 59) return invalid();
    // A zone east of UTC is ahead of it, so the offset is subtracted below: 12:00+02:00 is 10:00Z.
    offset = (zone[0] == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
  } else {
    return invalid();
  }
  const std::int64_t seconds =
      days_from_civil(year, month, day) * seconds_per_day + hour * 3600 + minute * 60 + second - offset;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

std::expected<std::string, std::string> format_utc_timestamp(std::int64_t unix_seconds,
                                                             std::uint32_t nanoseconds) {
  // Whole seconds inside the nanoseconds are carried over, so the fraction below fits nine digits.
  if (nanoseconds >= nanos_per_second) {
    unix_seconds += nanoseconds / nanos_per_second;
    nanoseconds %= nanos_per_second;
  }
  const std::int64_t days = floor_div(unix_seconds, seconds_per_day);
  const std::int64_t second_of_day = unix_seconds - days * seconds_per_day;
  const CivilDate date = civil_from_days(days);
  // Tested before the year is narrowed to an unsigned value of four digits.
  if (date.year < 0 || date.year > 9999)
    return std::unexpected(
        fmt::format("The {} component cannot be formatted into the requested format.", "year"));

  // Written digit by digit: every stored row and status carries one, and
  // formatting through fmt costs several times more.
  char text[30];
  put_digits(text, static_cast<std::uint32_t>(date.year), 4);
  text[4] = '-';
  put_digits(text + 5, date.month, 2);
  text[7] = '-';
  put_digits(text + 8, date.day, 2);
  text[10] = 'T';
  put_digits(text + 11, static_cast<std::uint32_t>(second_of_day / 3600), 2);
  text[13] = ':';
  put_digits(text + 14, static_cast<std::uint32_t>((second_of_day / 60) % 60), 2);
  text[16] = ':';
  put_digits(text + 17, static_cast<std::uint32_t>(second_of_day % 60), 2);
  std::size_t length = 19;
  // 500000000 is written as ".5". A value that is not zero has a digit that is not '0', so the
  // trimming stops before the point. The longest form, 19 + 1 + 9 + 1 characters, exactly fills
  // the buffer.
  if (nanoseconds != 0) {
    text[length++] = '.';
    put_digits(text + length, nanoseconds, 9);
    std::size_t digits = 9;
    while (text[length + digits - 1] == '0') --digits;
    length += digits;
  }
  text[length++] = 'Z';
  return std::string(text, length);
}

std::expected<std::string, std::string> format_utc_timestamp(
    std::chrono::system_clock::time_point when) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  // Rounded down so that the nanoseconds are never negative: half a second before the epoch is
  // second -1 plus 500000000 and reads "1969-12-31T23:59:59.5Z".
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
