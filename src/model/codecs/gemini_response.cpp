/*
 * Decodes a Gemini reply into a ModelTurnResponse. The parts of the first candidate are copied out
 * and walked once in order, which gathers answer text, reasoning and tool calls; the parts are
 * then moved whole into the native message that is kept for replay. Ids made up for calls are
 * written into those same parts during the walk, so the move has to come after it. One call that
 * cannot be decoded fails the whole reply, while a missing candidate, content or parts list only
 * leaves the message without parts.
 */
#include <string>
#include <utility>

#include "model/codecs/gemini_codec.hpp"
#include "model/detail/codecs/counted_usage.hpp"
#include "model/detail/codecs/text_lines.hpp"
#include "model/records/json_members.hpp"
#include "utils/ids.hpp"
#include "utils/text.hpp"

namespace morvane::model {

namespace {

std::optional<ModelUsage> gemini_usage(const nlohmann::json& reply) {
  const auto* metadata = json_member(reply, "usageMetadata");
  if (metadata == nullptr) return std::nullopt;
  const auto prompt = json_count_member(*metadata, "promptTokenCount");
  const auto cached = json_count_member(*metadata, "cachedContentTokenCount");
  const auto candidates = json_count_member(*metadata, "candidatesTokenCount");
  const auto thoughts = json_count_member(*metadata, "thoughtsTokenCount");
  const auto total = json_count_member(*metadata, "totalTokenCount");
  return detail::counted_usage(prompt, cached, candidates, thoughts, total);
}

std::optional<std::string> text_member(const nlohmann::json& value, std::string_view key) {
  if (const auto* text = json_text_member(value, key)) return *text;
  return std::nullopt;
}

}  // namespace

std::string gemini_local_call_id() { return new_prefixed_id(gemini_local_call_prefix); }

// The signature is read from the enclosing part, not from the call object, hence the two
// parameters. Only the lack of a text name is an error; without a text id, call_id stays unset and
// gemini_response fills it in.
std::expected<ModelToolCall, std::string> gemini_function_call_part(const nlohmann::json& function_call,
                                                                    const nlohmann::json& part) {
  const auto* name = json_text_member(function_call, "name");
  if (name == nullptr) return std::unexpected(std::string(gemini_function_call_name_error));
  ModelToolCall call;
  call.name = *name;
  if (const auto* id = json_text_member(function_call, "id")) call.call_id = *id;
  if (const auto* signature = json_text_member(part, "thoughtSignature")) call.thought_signature = *signature;
  const auto* args = json_member(function_call, "args");
  call.arguments = args != nullptr ? *args : nlohmann::json::object();
  return call;
}

// The type is tested before get<bool>, which throws on a value that is no boolean, so a "thought"
// holding the string "true" counts as ordinary text.
bool gemini_part_is_thought(const nlohmann::json& part) {
  const auto* thought = json_member(part, "thought");
  return thought != nullptr && thought->is_boolean() && thought->get<bool>();
}

// A missing or mistyped level gives an empty list instead of an error. The result is a copy, which
// lets gemini_response edit the parts while the reply stays const.
std::vector<nlohmann::json> gemini_candidate_parts(const nlohmann::json& reply) {
  const auto* candidates = json_member(reply, "candidates");
  if (candidates == nullptr || !candidates->is_array() || candidates->empty()) return {};
  const auto* content = json_member(candidates->front(), "content");
  if (content == nullptr) return {};
  const auto* parts = json_member(*content, "parts");
  if (parts == nullptr || !parts->is_array()) return {};
  return std::vector<nlohmann::json>(parts->begin(), parts->end());
}

std::expected<ModelTurnResponse, std::string> gemini_response(const nlohmann::json& reply) {
  ModelTurnResponse response;
  response.response_id = text_member(reply, "responseId");
  auto parts = gemini_candidate_parts(reply);
  std::string text;
  bool has_text = false;
  std::vector<std::string> call_ids;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    auto& part = parts[index];
    // A piece of whitespace alone is dropped, but a kept answer piece is added untrimmed and
    // without a separator, as its edge spaces matter: "Hello" and " world" give "Hello world".
    if (const auto* piece = json_text_member(part, "text"); piece && !trim_unicode_whitespace(*piece).empty()) {
      // A thought is the model's reasoning: replayed with the parts, never
      // part of the answer.
      if (gemini_part_is_thought(part)) {
        append_line(response.reasoning_text, trim_unicode_whitespace(*piece));
      } else {
        text += *piece;
        has_text = true;
      }
    }
    // Points at the element inside parts, not at a copy, so the id written through it below
    // reaches the native message.
    auto* function_call = part.is_object() && part.contains("functionCall") ? &part["functionCall"] : nullptr;
    if (function_call == nullptr) continue;
    auto decoded = gemini_function_call_part(*function_call, part);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    ModelToolCall call = std::move(*decoded);
    if (!call.call_id) {
      // Kept in the native part so that replay answers the same id.
      call.call_id = gemini_local_call_id();
      (*function_call)["id"] = *call.call_id;
    }
    // Pushed together with the call, so that entry n of call_ids belongs to entry n of tool_calls.
    call_ids.push_back(*call.call_id);
    response.tool_calls.push_back(std::move(call));
  }
  // Leaves text unset, not empty, when the reply held only calls or thoughts.
  if (has_text) response.text = std::move(text);
  response.usage = gemini_usage(reply);
  response.message = NativeContent{
      .provider = ModelMessageRole::Gemini,
      .items = nlohmann::json{{"role", "model"}, {"parts", nlohmann::json(std::move(parts))}},
      .call_ids = std::move(call_ids),
  };
  return response;
}

}  // namespace morvane::model
