/*
 * Holds at most one parsed draft in a mutex-guarded slot; a matching take moves it out, so the
 * next take misses until another draft is kept.
 */
#include "process/detail/draft_cache.hpp"

#include <mutex>

namespace morvane::process::detail {
namespace {

// Drafts larger than this are parsed per batch rather than held.
constexpr std::size_t kMostKeptText = 64U << 20;

std::mutex cache_mutex;
std::unique_ptr<ParsedDraft> kept;

}  // namespace

std::unique_ptr<ParsedDraft> take_parsed_draft(const std::string& process_id, std::string_view text) {
  std::unique_ptr<ParsedDraft> found;
  {
    const std::lock_guard lock(cache_mutex);
    if (!kept || kept->process_id != process_id || kept->text != text) return nullptr;
    found = std::move(kept);
  }
  return found;
}

void keep_parsed_draft(std::unique_ptr<ParsedDraft> draft) {
  // An oversized draft becomes null here but still replaces, and so clears, the slot.
  if (draft && draft->text.size() > kMostKeptText) draft.reset();
  // Declared before the lock, hence destroyed after it: the replaced draft is freed with the mutex
  // released.
  std::unique_ptr<ParsedDraft> old;
  const std::lock_guard lock(cache_mutex);
  old = std::move(kept);
  kept = std::move(draft);
}

}  // namespace morvane::process::detail
