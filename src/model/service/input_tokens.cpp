/*
 * Decides how many input tokens a prepared request costs, first by a local estimate and, where
 * wanted, by asking the provider. A count starts from the cached entry of the endpoint, scales the
 * estimate by its learned factor, reuses a kept answer for the same body or asks anew, and stores
 * the result. After the reply, the report step compares the tokens actually used with the raw
 * estimate and raises that factor, so later estimates for the same key grow. The cache is the only
 * state the two steps share.
 */
#include "model/service/input_tokens.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "settings/endpoint/model_endpoint_options.hpp"
#include "model/service/input_tokens_estimate.hpp"
#include "model/detail/service/input_tokens_provider.hpp"
#include "utils/json/text_reader.hpp"
#include "utils/log.hpp"

namespace morvane::model {
namespace {

constexpr std::string_view model_tokens_target = "model_tokens";

// Rounds up, so a factor of 1.5 on 101 tokens gives 151.5 and then 152. The bound is 2^64:
// converting a double of that size or more to uint64 is undefined, so it is capped before the
// cast.
std::uint64_t scaled_estimate(double factor, std::uint64_t raw) {
  const double scaled = std::ceil(factor * static_cast<double>(raw));
  if (scaled >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(scaled);
}

// The product is formed in 128 bits because a large usable value times 70 would overflow 64. The
// division rounds down: 101 usable tokens give 7070 / 100 = 70.
std::uint64_t count_threshold(std::uint64_t usable) {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(usable) * PROVIDER_COUNT_THRESHOLD_PERCENT / 100);
}

std::string optional_figure(std::optional<std::uint64_t> value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// "unavailable" means that the provider was asked and failed, while "estimated" means that no
// count was made.
std::string_view count_status(const InputTokenCount& count) {
  if (count.counted) return "provider";
  if (count.count_error) return "unavailable";
  return "estimated";
}

// Prefers the total when the protocol reports one. If both figures are absent the result is empty,
// and the caller then learns nothing from this reply.
std::optional<std::uint64_t> reported_input_tokens(const std::optional<ModelUsage>& usage) {
  if (!usage) return std::nullopt;
  if (usage->total_input_tokens) return usage->total_input_tokens;
  return usage->input_tokens;
}

}  // namespace

namespace {

// A history joined from kept texts stands in the body's text only: the
// count is asked of the body read back from it.
std::expected<std::uint64_t, std::string> count_whole_body(const ModelHttpClient& client,
                                                           const PreparedProviderRequest& prepared,
                                                           const async::CancellationToken& cancel) {
  if (!prepared.joined) return count_provider_input_tokens(client, prepared.endpoint, prepared.body, cancel);
  auto body = json::parse_json_text(prepared.body_text);
  if (!body) return std::unexpected(std::move(body.error()));
  return count_provider_input_tokens(client, prepared.endpoint, *body, cancel);
}

}  // namespace

std::expected<InputTokenCount, std::string> count_request_tokens(const ModelHttpClient& client, TokenCountCache& cache,
                                                                 const PreparedProviderRequest& prepared,
                                                                 const async::CancellationToken& cancel,
                                                                 bool force_provider_count) {
  if (cancel.is_cancelled()) return std::unexpected(std::string(input_counting_cancelled_error));
  const std::string key = token_cache_key(prepared);
  // A cached pure estimate gives nothing a fresh one would not, so the body
  // (the whole history) is digested only where a count or its error is kept.
  std::optional<std::string> digest;
  const auto body_digest = [&]() -> const std::string& {
    if (!digest) digest = token_body_digest(prepared);
    return *digest;
  };

  // The entry is copied out under the lock, so the lock is not held while the provider is asked.
  std::optional<CachedTokenCount> last_count;
  double stored_factor = 0.0;
  const auto read = cache.access([&](TokenCacheEntries& entries) {
    if (const auto it = entries.find(key); it != entries.end()) {
      last_count = it->second.last_count;
      stored_factor = it->second.correction_factor;
    }
  });
  if (!read) return std::unexpected(read.error());
  // A key without an entry leaves 0.0, which becomes 1 here. The local estimate is therefore only
  // ever scaled up.
  const double factor = std::max(stored_factor, 1.0);

  const LocalTokenEstimate& local = prepared.estimate;
  InputTokenCount result;
  result.estimated = scaled_estimate(factor, local.tokens);

  // Forcing does not override the endpoint's own switch, which must be on in every case. With
  // 100000 usable tokens the threshold is 70000, so a scaled estimate of 60000 is sent for
  // counting only when forced or unverified.
  const bool wanted =
      prepared.count_input_tokens && (force_provider_count || local.unverified ||
                                      result.estimated >= count_threshold(usable_context_tokens(prepared.budget)));

  // Only a cached pure estimate is counted again once counting is wanted.
  if (last_count && (last_count->count.counted || last_count->count.count_error) &&
      last_count->body_digest == body_digest()) {
    // Only the provider's answer is taken from the cache; the estimate stays the one just scaled
    // with the current factor. A kept error is reused too, so the same body is not asked about
    // again while it remains the key's last count.
    result.counted = last_count->count.counted;
    result.count_error = last_count->count.count_error;
    return result;
  }

  if (wanted) {
    auto counted = count_whole_body(client, prepared, cancel);
    if (counted) {
      result.counted = *counted;
    } else {
      // A cancelled call also comes back as an error. It must leave here, or the cancellation
      // would be stored as this body's count error and returned to later calls.
      if (cancel.is_cancelled()) return std::unexpected(std::string(input_counting_cancelled_error));
      result.count_error = std::move(counted.error());
    }
  }

  // An unverified estimate cannot stand in for a count. Returning before the store keeps this
  // failure out of the cache, so the next attempt asks the provider again.
  if (!result.counted && local.unverified) {
    return std::unexpected(fmt::format(
        "context.recoverable: model '{}' has no verified local bound for this media input; provider input counting "
        "is required ({})",
        prepared.endpoint.model, result.count_error ? *result.count_error : std::string(enable_count_input_tokens_hint)));
  }

  // A pure estimate is stored with an empty digest, which spares hashing the history; the lookup
  // above tests for a count or an error before it compares digests. Only last_count is replaced,
  // so an existing entry keeps its correction factor.
  const auto stored = cache.access([&](TokenCacheEntries& entries) {
    token_cache_entry(entries, key, true).last_count =
        CachedTokenCount{result.counted || result.count_error ? body_digest() : std::string(), result};
  });
  if (!stored) return std::unexpected(stored.error());
  return result;
}

std::expected<InputTokenCount, std::string> count_turn_tokens(const ModelHttpClient& client, TokenCountCache& cache,
                                                              const settings::SettingsSnapshot& settings,
                                                              const ModelTurnRequest& request,
                                                              const async::CancellationToken& cancel,
                                                              bool force_provider_count) {
  const auto prepared = prepare_provider_request(settings, request, std::nullopt);
  if (!prepared) return std::unexpected(prepared.error());
  return count_request_tokens(client, cache, *prepared, cancel, force_provider_count);
}

std::expected<std::uint64_t, std::string> estimate_turn_input_tokens(const settings::SettingsSnapshot& settings,
                                                                     const ModelTurnRequest& request) {
  const auto prepared = prepare_provider_request(settings, request, std::nullopt);
  if (!prepared) return std::unexpected(prepared.error());
  return prepared->estimate.tokens;
}

std::expected<std::uint64_t, std::string> estimate_compaction_input_tokens(const settings::SettingsSnapshot& settings,
                                                                           const ModelTurnRequest& request,
                                                                           std::uint64_t output_limit) {
  const auto prepared = prepare_provider_request(settings, request, output_limit);
  if (!prepared) return std::unexpected(prepared.error());
  return prepared->estimate.tokens;
}

// Without a reported figure the cache is left alone and only the line is written.
void token_count_report(TokenCountCache& cache, const PreparedProviderRequest& prepared, const InputTokenCount& count,
                        const std::optional<ModelUsage>& usage) {
  const std::optional<std::uint64_t> actual = reported_input_tokens(usage);
  if (actual) {
    const std::string key = token_cache_key(prepared);
    // The raw estimate is the base, not count.estimated, which already contains the factor and
    // would make the new ratio too small.
    const std::uint64_t raw = prepared.estimate.tokens;
    // A poisoned cache only loses this update; the line is still written.
    (void)cache.access([&](TokenCacheEntries& entries) {
      TokenCacheEntry& entry = token_cache_entry(entries, key, false);
      const double ratio = static_cast<double>(*actual) / static_cast<double>(std::max<std::uint64_t>(raw, 1));
      // The factor never falls. With a raw estimate of 1000, 1200 actual tokens raise it to 1.2,
      // and a later reply with 900 leaves it there.
      entry.correction_factor = std::max(ratio, std::max(entry.correction_factor, 1.0));
    });
  }
  log_line(model_tokens_target, token_count_line(count, actual));
}

// For example "estimated=120 counted=Some(118) actual=None count_status=provider" before any usage
// is known.
std::string token_count_line(const InputTokenCount& count, std::optional<std::uint64_t> actual) {
  return fmt::format("estimated={} counted={} actual={} count_status={}", count.estimated,
                     optional_figure(count.counted), optional_figure(actual), count_status(count));
}

}  // namespace morvane::model
