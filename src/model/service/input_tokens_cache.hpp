#pragma once

// The token count cache the model service shares between its clones: per
// endpoint configuration, the last body counted and the learned correction
// factor of the local estimate.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::model {

struct PreparedProviderRequest;

inline constexpr std::size_t TOKEN_CACHE_MAX_ENTRIES = 32;
inline constexpr std::string_view poisoned_lock_error = "poisoned lock: another task failed inside";

// The figures of one count. `counted` and `count_error` never both hold.
struct InputTokenCount {
  std::optional<std::uint64_t> counted;
  std::optional<std::string> count_error;
  std::uint64_t estimated = 0;

  friend bool operator==(const InputTokenCount&, const InputTokenCount&) = default;
};

struct CachedTokenCount {
  std::string body_digest;
  InputTokenCount count;

  friend bool operator==(const CachedTokenCount&, const CachedTokenCount&) = default;
};

struct TokenCacheEntry {
  std::optional<CachedTokenCount> last_count;
  // Largest reported/estimated ratio seen; used as at least 1.0.
  double correction_factor = 0.0;

  friend bool operator==(const TokenCacheEntry&, const TokenCacheEntry&) = default;
};

using TokenCacheEntries = std::map<std::string, TokenCacheEntry, std::less<>>;

// One lock over the entries. A task that fails (throws) while holding it
// poisons the cache, as the entries may be half written; every later access
// then fails with poisoned_lock_error.
class TokenCountCache {
 public:
  std::expected<void, std::string> access(const std::function<void(TokenCacheEntries&)>& body);

  // A copy of the entries, for inspection.
  std::expected<TokenCacheEntries, std::string> entries() const;

 private:
  mutable std::mutex mutex_;
  TokenCacheEntries entries_;
  bool poisoned_ = false;
};

// "{provider}:{protocol}:{base URL}:{model}:{adjusted config}" — the API key
// is left out, the output limit is in (it sits in the config).
std::string token_cache_key(const PreparedProviderRequest& prepared);

// SHA-256 of the body's compact JSON text (`body_text`), lower-case hex.
std::string token_body_digest(const PreparedProviderRequest& prepared);

// The key's entry, created empty when missing; with `evict`, a new key in a
// full cache first removes the entry with the smallest key.
TokenCacheEntry& token_cache_entry(TokenCacheEntries& entries, const std::string& key, bool evict);

}  // namespace morvane::model
