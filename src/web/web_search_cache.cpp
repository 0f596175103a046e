/*
 * Keeps search results in one mutex-guarded map shared by the process. Expiry has no timer: a
 * stale entry leaves when its key is looked up, when it is overwritten or when a store needs room.
 */
#include "web/web_search_cache.hpp"

#include <algorithm>

namespace morvane::web {

bool WebSearchCache::live(const Entry& entry, Clock::time_point now) {
  if (entry.ttl_seconds == 0) return false;
  // Whole seconds are compared, so with a ttl of 60 an entry lives until its age reaches 61
  // seconds. A negative age counts as live: now is taken before the lock, so another thread may
  // have stored later.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entry.stored_at);
  return age.count() < 0 || static_cast<std::uint64_t>(age.count()) <= entry.ttl_seconds;
}

std::optional<nlohmann::json> WebSearchCache::lookup(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  if (live(found->second, now)) return found->second.value;
  entries_.erase(found);
  return std::nullopt;
}

void WebSearchCache::store(std::string key, nlohmann::json value, std::uint64_t ttl_seconds, Clock::time_point now) {
  if (ttl_seconds == 0 || capacity_ == 0) return;
  std::lock_guard lock(mutex_);
  // Overwriting a known key needs no room. Since capacity_ is not zero here, the map holds at
  // least one entry when the oldest is sought.
  if (!entries_.contains(key) && entries_.size() >= capacity_) {
    std::erase_if(entries_, [&](const auto& item) { return !live(item.second, now); });
    if (entries_.size() >= capacity_) {
      const auto oldest = std::ranges::min_element(
          entries_, [](const auto& a, const auto& b) { return a.second.stored_at < b.second.stored_at; });
      entries_.erase(oldest);
    }
  }
  entries_.insert_or_assign(std::move(key), Entry{std::move(value), now, ttl_seconds});
}

std::size_t WebSearchCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

WebSearchCache& web_search_cache() {
  static WebSearchCache cache;
  return cache;
}

// JSON quoting keeps the fields apart, so text in the query cannot pass for another field.
std::string web_search_cache_key(SearchProvider provider, const WebSearchRequest& request) {
  return nlohmann::json{{"provider", search_provider_text(provider)},
                        {"query", request.query},
                        {"count", request.count},
                        {"recency", request.recency ? nlohmann::json(*request.recency) : nlohmann::json(nullptr)},
                        {"domains", request.domains}}
      .dump();
}

}  // namespace morvane::web
