/*
 * Stores and restores the progress budget of a run journal session and keeps its list of seen
 * evidence. A stored budget is parsed, matched against the latest user event, and then updated as
 * fingerprints arrive.
 */
#include "records/journal_progress.hpp"

#include <algorithm>

#include "utils/json/codec.hpp"

namespace morvane::records {

std::string serialize_progress(const Progress& progress) { return json::to_json_text(progress); }

std::expected<Progress, std::string> parse_progress_payload(std::string_view text) {
  auto progress = json::from_json_text<Progress>(text);
  if (!progress) return std::unexpected("context.recoverable: invalid journal data: " + progress.error());
  return progress;
}

Progress progress_for_task(const std::optional<Progress>& stored, std::int64_t latest_user_seq) {
  if (stored && stored->task_seq == latest_user_seq) return *stored;
  // A new user event starts over: with latest_user_seq 12 and a stored task_seq of 8, the result
  // has task_seq and through at 12, no stagnation and no evidence.
  return Progress{.task_seq = latest_user_seq, .through = latest_user_seq, .stagnant = 0, .seen = {}};
}

bool note_progress_evidence(Progress& progress, std::string fingerprint) {
  // A repeat changes nothing, not even its place in the list, so it still ages out by its first
  // sighting.
  if (std::ranges::find(progress.seen, fingerprint) != progress.seen.end()) return false;
  progress.seen.push_back(std::move(fingerprint));
  // Drops from the front, where the oldest are: 65 entries lose one, and a longer stored list is
  // cut to the limit in one step.
  if (progress.seen.size() > max_seen_evidence)
    progress.seen.erase(progress.seen.begin(),
                        progress.seen.begin() + static_cast<std::ptrdiff_t>(progress.seen.size() - max_seen_evidence));
  return true;
}

}  // namespace morvane::records
