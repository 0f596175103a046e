#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvane {

// A new record id "{prefix}-{unix ns}-{sequence}-{random}", the three numbers
// in lower-case hex without leading zeros. The process-wide sequence starts at
// 1 and alone makes ids from one process unique, whatever the clock does; the
// clock and the per-thread random part keep processes and installations apart.
std::string new_prefixed_id(std::string_view prefix);

__extension__ typedef __int128 UnixNanos;

// The text of one id from its parts, kept apart from the clock so that its
// form can be checked. A time before 1970 is written as its 128-bit two's
// complement (32 digits).
std::string format_prefixed_id(std::string_view prefix, UnixNanos unix_nanos, std::uint64_t sequence,
                               std::uint64_t random);

}  // namespace morvane
