#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace morvane {

// RFC 3339 in UTC: "YYYY-MM-DDTHH:MM:SS[.fraction]Z". The fraction is the
// nanoseconds with trailing zeros removed and is absent at a whole second.
// Years outside 0..9999 cannot be written in four digits and fail with
// "The year component cannot be formatted into the requested format."
std::expected<std::string, std::string> format_utc_timestamp(std::int64_t unix_seconds,
                                                             std::uint32_t nanoseconds);
std::expected<std::string, std::string> format_utc_timestamp(
    std::chrono::system_clock::time_point when);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction]" followed by "Z" or "+HH:MM" /
// "-HH:MM" ("t" and "z" also taken); any other text fails with
// "invalid RFC 3339 timestamp '{}'".
std::expected<std::chrono::system_clock::time_point, std::string> parse_utc_timestamp(std::string_view text);

// Whole seconds since the Unix epoch by the system clock.
std::int64_t unix_seconds_now();

// The current system time in the form above.
std::expected<std::string, std::string> utc_timestamp_now();

}  // namespace morvane
