#pragma once

// The process-wide cache of web search results, keyed by the normalised
// search. Bounded so that a long session of distinct searches cannot grow
// it without end: a store into a full cache drops the expired entries, then
// the oldest.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "web/web_search.hpp"

namespace morvane::web {

inline constexpr std::size_t kSearchCacheEntries = 1000;

class WebSearchCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WebSearchCache(std::size_t capacity = kSearchCacheEntries) : capacity_(capacity) {}

  // A copy of a live entry; an expired one is removed.
  std::optional<nlohmann::json> lookup(const std::string& key, Clock::time_point now = Clock::now());
  // ttl 0 stores nothing.
  void store(std::string key, nlohmann::json value, std::uint64_t ttl_seconds, Clock::time_point now = Clock::now());
  std::size_t size() const;

 private:
  struct Entry {
    nlohmann::json value;
    Clock::time_point stored_at;
    std::uint64_t ttl_seconds;
  };
  static bool live(const Entry& entry, Clock::time_point now);

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// The one cache of the process.
WebSearchCache& web_search_cache();

// The key of a search: provider, query, count, recency and domains.
std::string web_search_cache_key(SearchProvider provider, const WebSearchRequest& request);

}  // namespace morvane::web
