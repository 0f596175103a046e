/*
 * Keeps a few prefix requests under the exact text they were stored with and hands them out as
 * shared pointers to const. One mutex guards the list for both functions. A request already handed
 * out stays alive after its entry is dropped.
 */
#include "journal/detail/kept_prefixes.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "journal/codecs.hpp"

namespace morvane::journal {
namespace {

struct KeptPrefix {
  std::string text;
  std::string hash;
  std::shared_ptr<const model::ModelTurnRequest> prefix;
};

// A few sessions run at once; the oldest entry goes first.
constexpr std::size_t kept_prefixes = 8;

std::mutex prefixes_mutex;
std::vector<KeptPrefix> prefixes;

}  // namespace

std::shared_ptr<const model::ModelTurnRequest> journal_kept_prefix(const std::string& text,
                                                                   const std::optional<std::string>& hash) {
  std::lock_guard lock(prefixes_mutex);
  const auto found = std::ranges::find_if(prefixes, [&](const KeptPrefix& kept) { return kept.text == text; });
  // Without a hash the text alone decides; a given hash must also equal the one computed from the
  // text when it was kept, and a mismatch counts as a miss.
  if (found == prefixes.end() || (hash && *hash != found->hash)) return nullptr;
  return found->prefix;
}

void journal_keep_prefix(const std::string& text, const model::ModelTurnRequest& prefix) {
  // Hashed and copied before the lock is taken, which keeps other threads' wait short.
  KeptPrefix kept{text, journal_event_hash(text), std::make_shared<const model::ModelTurnRequest>(prefix)};
  std::lock_guard lock(prefixes_mutex);
  std::erase_if(prefixes, [&](const KeptPrefix& entry) { return entry.text == text; });
  if (prefixes.size() >= kept_prefixes) prefixes.erase(prefixes.begin());
  prefixes.push_back(std::move(kept));
}

}  // namespace morvane::journal
