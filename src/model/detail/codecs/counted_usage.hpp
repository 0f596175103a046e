#pragma once

#include <cstdint>
#include <optional>

#include "model/records/model_turn_response.hpp"

namespace morvane::model::detail {

// The usage of a protocol that reports no cache writes (OpenAI, Gemini): its
// input is the whole input, and every cached token was read from the cache.
// Nothing at all reported gives no usage.
inline std::optional<ModelUsage> counted_usage(std::optional<std::uint64_t> input, std::optional<std::uint64_t> cached,
                                               std::optional<std::uint64_t> output,
                                               std::optional<std::uint64_t> reasoning,
                                               std::optional<std::uint64_t> total) {
  if (!input && !cached && !output && !reasoning && !total) return std::nullopt;
  ModelUsage usage;
  usage.input_tokens = input;
  usage.total_input_tokens = input;
  usage.itpm_input_tokens = input;
  usage.cached_input_tokens = cached;
  usage.cache_read_input_tokens = cached;
  usage.output_tokens = output;
  usage.reasoning_tokens = reasoning;
  usage.total_tokens = total;
  return usage;
}

}  // namespace morvane::model::detail
