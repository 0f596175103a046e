/*
 * Tests a trigger kind against the fixed list by comparing text, not pointers; case counts, so
 * "Interval" is refused.
 */
#include "triggers/trigger_records.hpp"

#include <algorithm>
#include <iterator>

namespace morvane::triggers {

bool is_trigger_kind(std::string_view kind) {
  return std::find(std::begin(kTriggerKinds), std::end(kTriggerKinds), kind) != std::end(kTriggerKinds);
}

}  // namespace morvane::triggers
