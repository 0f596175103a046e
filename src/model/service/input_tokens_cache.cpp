/*
 * Keeps the last count and the learned factor per endpoint behind one lock. Changes go through
 * access(), which hands the entries to a callback, while entries() returns a copy. The free
 * functions build the key and body digest and find or create an entry inside such a callback.
 */
#include "model/service/input_tokens_cache.hpp"

#include <fmt/format.h>

#include "model/service/provider_request.hpp"
#include "utils/json/text_writer.hpp"
#include "utils/sha256.hpp"

namespace morvane::model {

std::expected<void, std::string> TokenCountCache::access(const std::function<void(TokenCacheEntries&)>& body) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(std::string(poisoned_lock_error));
  // Stays set when the body throws: the entries may be half written.
  poisoned_ = true;
  body(entries_);
  poisoned_ = false;
  return {};
}

std::expected<TokenCacheEntries, std::string> TokenCountCache::entries() const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(std::string(poisoned_lock_error));
  return entries_;
}

// The endpoint's config is part of the key, so a changed config starts with its own entry and
// learns its factor anew.
std::string token_cache_key(const PreparedProviderRequest& prepared) {
  const ProviderEndpoint& endpoint = prepared.endpoint;
  return fmt::format("{}:{}:{}:{}:{}", provider_name(endpoint.provider), protocol_name(endpoint.protocol),
                     endpoint.base_url, endpoint.model, json::write_json_compact(endpoint.config));
}

std::string token_body_digest(const PreparedProviderRequest& prepared) {
  return sha256_hex(prepared.body_text);
}

// An existing key returns first and evicts nothing. Eviction removes the first entry in the
// container's order, whatever its age, and its learned factor goes with it.
TokenCacheEntry& token_cache_entry(TokenCacheEntries& entries, const std::string& key, bool evict) {
  if (const auto it = entries.find(key); it != entries.end()) return it->second;
  if (evict && entries.size() >= TOKEN_CACHE_MAX_ENTRIES) entries.erase(entries.begin());
  return entries.emplace(key, TokenCacheEntry{}).first->second;
}

}  // namespace morvane::model
