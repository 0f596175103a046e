#pragma once

#include <string>
#include <string_view>

namespace morvane {

// A new record id "{prefix}-{unix ns}-{counter}-{random}", the three numbers in
// lower-case hex. The process-wide counter makes ids from one process unique
// even when the clock repeats; the per-thread random part separates processes.
std::string new_prefixed_id(std::string_view prefix);

}  // namespace morvane
