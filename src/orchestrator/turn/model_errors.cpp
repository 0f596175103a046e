/*
 * Sorts provider errors by searching their text for known phrases, and adds up the tokens a reply
 * cost. The phrase lists are lower case and are searched in a lowered copy, while the returned
 * message keeps the original spelling.
 */
#include "orchestrator/turn/model_errors.hpp"

#include <fmt/format.h>

#include <array>

#include "utils/saturating.hpp"
#include "utils/text.hpp"

namespace morvane::orchestrator::turn {
namespace {

// The search is case-sensitive, so both the text and the phrases must be lower case.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  for (const auto phrase : phrases)
    if (text.find(phrase) != std::string_view::npos) return true;
  return false;
}

constexpr std::array<std::string_view, 3> bad_request_phrases{"http 400", "status 400", "bad request"};
constexpr std::array<std::string_view, 13> unavailable_phrases{
    "http 429", "status 429",  "rate limit", "timed out", "timeout",      "transport failed",       "connection",
    "http 500", "http 502",    "http 503",   "http 504",  "server had an error", "temporarily unavailable"};
constexpr std::array<std::string_view, 3> context_phrases{"context window", "maximum context", "too many tokens"};
constexpr std::array<std::string_view, 7> refusal_phrases{
    "streaming is not supported",     "stream is not supported",       "unsupported parameter: 'stream'",
    "unsupported parameter: \"stream\"", "unknown parameter: 'stream'", "unknown parameter: \"stream\"",
    "unrecognized request argument supplied: stream"};

}  // namespace

std::string classify_model_error(std::string_view error) {
  // An error that already carries one of these prefixes is passed through, so classifying twice
  // does not stack prefixes.
  for (const auto prefix : {"operation.cancelled:", "service.unavailable:", "input.invalid:"})
    if (error.starts_with(prefix)) return std::string(error);
  const std::string lower = ascii_lower(error);
  // The order decides when several lists match: "HTTP 400: connection reset" also contains
  // "connection", yet becomes input.invalid because bad requests are tested first.
  if (contains_any(lower, bad_request_phrases)) return fmt::format("input.invalid: {}", error);
  if (contains_any(lower, unavailable_phrases)) return fmt::format("service.unavailable: {}", error);
  if (contains_any(lower, context_phrases)) return fmt::format("input.invalid: {}", error);
  return std::string(error);
}

bool is_streaming_refusal(std::string_view error) {
  const std::string lower = ascii_lower(error);
  // Both are required: a refusal phrase without a sign of a 400 does not count.
  return contains_any(lower, refusal_phrases) && contains_any(lower, bad_request_phrases);
}

std::uint64_t usage_tokens(const model::ModelUsage& usage) {
  // A reported total wins even when it is zero. Without one, input 100, output 20 and reasoning 5
  // give 125, and a missing part counts as 0.
  if (usage.total_tokens) return *usage.total_tokens;
  std::uint64_t used = usage.total_input_tokens.value_or(usage.input_tokens.value_or(0));
  used = saturating_add(used, usage.output_tokens.value_or(0));
  return saturating_add(used, usage.reasoning_tokens.value_or(0));
}

std::optional<std::string> charge_token_usage(records::RunSessionState& state, std::optional<std::uint64_t> limit,
                                              const model::ModelUsage& usage) {
  state.total_tokens_used = saturating_add(state.total_tokens_used, usage_tokens(usage));
  // Reaching the limit exactly is allowed: with a limit of 100, a total of 100 passes and 101
  // gives the error.
  if (limit && state.total_tokens_used > *limit)
    return fmt::format(fmt::runtime(token_limit_exceeded_error), state.total_tokens_used, *limit);
  return std::nullopt;
}

}  // namespace morvane::orchestrator::turn
