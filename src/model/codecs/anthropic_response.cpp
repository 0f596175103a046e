/*
 * Turns a parsed Messages reply into a ModelTurnResponse. One pass over the content blocks gathers
 * answer text, reasoning and tool calls; the id and token usage are then read from the reply
 * itself, and the block list finally moves into the native message. A reply without a content
 * array yields empty text and no calls rather than a failure. The one failure is a tool_use block
 * without a readable name, which discards the whole turn.
 */
#include <limits>
#include <optional>
#include <string>

#include "model/codecs/anthropic_codec.hpp"
#include "model/detail/codecs/text_lines.hpp"
#include "model/records/json_members.hpp"
#include "utils/saturating.hpp"
#include "utils/text.hpp"

namespace morvane::model {

namespace {

// Adds the present values, saturating; none when none is present.
std::optional<std::uint64_t> saturating_sum(std::initializer_list<std::optional<std::uint64_t>> values) {
  std::optional<std::uint64_t> sum;
  for (const auto& value : values) {
    if (!value) continue;
    sum = saturating_add(sum.value_or(0), *value);
  }
  return sum;
}

// Missing counts stay absent instead of becoming zero, and usage without any of the four main
// counts gives none at all. With input 10, cache creation 5, cache read 100 and output 20, total
// input is 115, the itpm figure leaves out the cache read and is 15, and the overall total is 135.
std::optional<ModelUsage> anthropic_usage(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto found = reply.find("usage");
  if (found == reply.end() || !found->is_object()) return std::nullopt;
  const auto& usage = *found;
  const auto input = json_count_member(usage, "input_tokens");
  const auto cache_read = json_count_member(usage, "cache_read_input_tokens");
  const auto cache_creation = json_count_member(usage, "cache_creation_input_tokens");
  const auto output = json_count_member(usage, "output_tokens");
  if (!input && !cache_read && !cache_creation && !output) return std::nullopt;
  ModelUsage out;
  out.input_tokens = input;
  out.cached_input_tokens = cache_read;
  out.cache_creation_input_tokens = cache_creation;
  if (const auto creation = usage.find("cache_creation"); creation != usage.end() && creation->is_object()) {
    out.cache_creation_5m_input_tokens = json_count_member(*creation, "ephemeral_5m_input_tokens");
    out.cache_creation_1h_input_tokens = json_count_member(*creation, "ephemeral_1h_input_tokens");
  }
  out.cache_read_input_tokens = cache_read;
  out.total_input_tokens = saturating_sum({input, cache_creation, cache_read});
  out.itpm_input_tokens = saturating_sum({input, cache_creation});
  out.output_tokens = output;
  out.total_tokens = saturating_sum({out.total_input_tokens, output});
  return out;
}

bool block_type_is(const nlohmann::json& block, std::string_view type) {
  if (!block.is_object()) return false;
  const auto* found = json_text_member(block, "type");
  return found != nullptr && *found == type;
}

}  // namespace

std::expected<ModelToolCall, std::string> anthropic_tool_use_block(const nlohmann::json& block) {
  const auto* name = block.is_object() ? json_text_member(block, "name") : nullptr;
  if (name == nullptr) return std::unexpected(std::string(anthropic_tool_name_error));
  ModelToolCall call;
  call.name = *name;
  if (const auto* id = json_text_member(block, "id")) call.call_id = *id;
  const auto input = block.find("input");
  // A missing input becomes an empty object, while a present one is copied whatever its JSON kind.
  // The name check above has already turned away blocks that are not objects, which find relies
  // on.
  call.arguments = input != block.end() ? *input : nlohmann::json::object();
  return call;
}

std::expected<ModelTurnResponse, std::string> anthropic_response(const nlohmann::json& reply) {
  auto blocks = nlohmann::json::array();
  if (reply.is_object()) {
    if (const auto content = reply.find("content"); content != reply.end() && content->is_array()) blocks = *content;
  }
  ModelTurnResponse response;
  for (const auto& block : blocks) {
    if (block_type_is(block, "text")) {
      const auto* text = json_text_member(block, "text");
      // Trimming only decides whether the text is blank; the untrimmed text is what gets appended.
      // Reasoning below is appended trimmed.
      if (text != nullptr && !trim_unicode_whitespace(*text).empty()) append_line(response.text, *text);
    } else if (block_type_is(block, "thinking")) {
      const auto* thinking = json_text_member(block, "thinking");
      if (thinking != nullptr) {
        const auto trimmed = trim_unicode_whitespace(*thinking);
        if (!trimmed.empty()) append_line(response.reasoning_text, trimmed);
      }
    } else if (block_type_is(block, "tool_use")) {
      auto call = anthropic_tool_use_block(block);
      if (!call) return std::unexpected(std::move(call.error()));
      response.tool_calls.push_back(std::move(*call));
    }
  }
  if (reply.is_object()) {
    if (const auto* id = json_text_member(reply, "id")) response.response_id = *id;
  }
  response.usage = anthropic_usage(reply);
  // The loop above reads its blocks by reference, so this move has to come after it. Blocks that
  // were blank or of a type not decoded here still stay in the items.
  response.message = NativeContent{
      .provider = ModelMessageRole::Anthropic,
      .items = nlohmann::json{{"role", "assistant"}, {"content", std::move(blocks)}},
      .call_ids = {},
  };
  return response;
}

}  // namespace morvane::model
