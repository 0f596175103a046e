#pragma once

// The progress budget of a run journal session: the task it belongs to, how
// far tool results were judged, and the evidence already seen.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json/record.hpp"

namespace morvane::records {

inline constexpr std::size_t max_seen_evidence = 64;

struct Progress {
  std::int64_t task_seq = 0;
  std::int64_t through = 0;
  std::uint64_t stagnant = 0;
  std::vector<std::string> seen;  // oldest first

  friend bool operator==(const Progress&, const Progress&) = default;
};

inline auto json_record(json::Of<Progress>) {
  using R = Progress;
  return json::record<R>("Progress", json::field(&R::task_seq, "task_seq"), json::field(&R::through, "through"),
                         json::field(&R::stagnant, "stagnant"), json::field(&R::seen, "seen"));
}

std::string serialize_progress(const Progress& progress);
// A payload that does not read fails with "context.recoverable: invalid journal data: {}".
std::expected<Progress, std::string> parse_progress_payload(std::string_view text);

// The stored record when it belongs to the latest user event's sequence;
// otherwise a fresh one starting at that sequence.
Progress progress_for_task(const std::optional<Progress>& stored, std::int64_t latest_user_seq);

// Records a fingerprint; true when it is new evidence. Only the 64 newest are kept.
bool note_progress_evidence(Progress& progress, std::string fingerprint);

}  // namespace morvane::records
