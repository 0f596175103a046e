/*
 * Defines the enums used in JSON and ties each to its text names through a json_enum overload
 * picked by the Of tag type. File access tiers also get an ordering, built on enum_rank, so that
 * callers can ask whether one tier covers another.
 */
#pragma once

#include <compare>

#include "utils/json/record.hpp"

namespace morvane::json {

enum class FileAccessTier { Read, Write, Delete };
enum class FilterMode { Whitelist, Blacklist };
enum class ProcessContextMode { None, All, Inputs };
enum class RunMode { Chat, Plan, ProcessNode };
enum class ProcessFileAccessMode { ReadOnly, Full };
enum class DesktopQualityFailureCategory { Assertion, Model, Infrastructure, Approval };
enum class ModelToolChoice { Auto, None };

// Names are matched to enumerators by position alone, so both lists must change together and keep
// the same order.
constexpr auto json_enum(Of<FileAccessTier>) {
  return unit_enum<FileAccessTier>("FileAccessTier", {"read", "write", "delete"});
}
constexpr auto json_enum(Of<FilterMode>) { return unit_enum<FilterMode>("FilterMode", {"whitelist", "blacklist"}); }
constexpr auto json_enum(Of<ProcessContextMode>) {
  return unit_enum<ProcessContextMode>("ProcessContextMode", {"none", "all", "inputs"});
}
constexpr auto json_enum(Of<RunMode>) { return unit_enum<RunMode>("RunMode", {"chat", "plan", "process_node"}); }
constexpr auto json_enum(Of<ProcessFileAccessMode>) {
  return unit_enum<ProcessFileAccessMode>("ProcessFileAccessMode", {"read_only", "full"});
}
constexpr auto json_enum(Of<DesktopQualityFailureCategory>) {
  return unit_enum<DesktopQualityFailureCategory>("DesktopQualityFailureCategory",
                                                  {"assertion", "model", "infrastructure", "approval"});
}
// These names are capitalised, unlike those of the other enums here.
constexpr auto json_enum(Of<ModelToolChoice>) { return unit_enum<ModelToolChoice>("ModelToolChoice", {"Auto", "None"}); }

// Tiers compare by rank: read < write < delete.
constexpr std::strong_ordering compare_tiers(FileAccessTier a, FileAccessTier b) {
  return enum_rank(a) <=> enum_rank(b);
}
// Equal tiers pass: Write satisfies a need for Write or Read, but not for Delete.
constexpr bool tier_at_least(FileAccessTier tier, FileAccessTier needed) { return enum_rank(tier) >= enum_rank(needed); }

}  // namespace morvane::json
