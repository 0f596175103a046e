/*
 * Turns the events of a Gemini stream into deltas for the sink while gathering the parts for one
 * assembled reply. parse_gemini_stream_chunk passes every part of a chunk through
 * state.streamed_call, which holds back pieces of a split call; whole parts and assembled calls go
 * on to handle_part. After the last chunk finish_gemini_stream has to run before
 * gemini_streamed_reply, or a call still pending is absent from the reply.
 */
#include "model/stream/gemini_stream.hpp"

#include <fmt/format.h>

#include <utility>

#include "model/codecs/gemini_codec.hpp"

namespace morvane::model {

namespace {

// Keeps the part first, then forwards its text and its function call, so a failed forward still
// leaves the part in state.parts. A thought part skips only the text step; a function call in it
// is still forwarded.
std::expected<void, std::string> handle_part(GeminiStreamState& state, nlohmann::json part) {
  const auto index = state.parts.size();
  state.parts.push_back(std::move(part));
  const auto& kept = state.parts.back();

  // Thoughts are kept for replay but are no answer text to show.
  const auto* piece = gemini_part_is_thought(kept) ? nullptr : json_text_member(kept, "text");
  if (piece != nullptr) {
    auto forwarded = next_delta_sequence(
        state.sink, ModelStreamDelta{ModelStreamDelta::TextDelta{
                        .delta = *piece, .item_id = std::string(gemini_stream_text_item_id)}});
    if (!forwarded) return forwarded;
  }

  const auto* function_call = json_member(state.parts.back(), "functionCall");
  if (function_call == nullptr) return {};
  auto call = gemini_function_call_part(*function_call, state.parts.back());
  if (!call) return std::unexpected(call.error());
  if (!call->call_id) {
    // Written into the kept part: the decoder of the assembled reply reads
    // it from there, and replay sends it back.
    call->call_id = gemini_local_call_id();
    // Later steps read the id from two places, so the same one goes into the delta and the kept
    // part.
    state.parts.back()["functionCall"]["id"] = *call->call_id;
  }
  // Copied before the call is moved into the delta, since the id would otherwise be read from a
  // moved-from object.
  auto item_id = call->call_id;
  return next_delta_sequence(state.sink, ModelStreamDelta{ModelStreamDelta::ToolCall{.call = std::move(*call),
                                                                                     .item_id = std::move(item_id)}});
}

}  // namespace

std::expected<void, std::string> finish_gemini_stream(GeminiStreamState& state) {
  if (!state.streamed_call.pending()) return {};
  return handle_part(state, state.streamed_call.take_completed());
}

std::expected<void, std::string> parse_gemini_stream_chunk(GeminiStreamState& state, SseEvent event) {
  auto parsed = stream_event_json(event.data);
  if (!parsed) return std::unexpected(fmt::format("Gemini streaming event was invalid JSON: {}", parsed.error()));
  // Blank data and "[DONE]" parse to no value and change nothing.
  if (!*parsed) return {};
  const auto& chunk = **parsed;

  // A later chunk replaces the id and the usage of an earlier one; usage is not added up.
  if (const auto* response_id = json_text_member(chunk, "responseId")) state.response_id = *response_id;
  if (const auto* usage = json_member(chunk, "usageMetadata")) state.usage_metadata = *usage;

  for (auto& part : gemini_candidate_parts(chunk)) {
    // This has to come before accept, which would overwrite the pending call with a new split one.
    // It also keeps the older call ahead of the new part in state.parts.
    if (state.streamed_call.pending() && GeminiStreamedCall::starts_call(part)) {
      // The call in progress never got its closing piece; it is complete as it stands.
      if (auto handled = handle_part(state, state.streamed_call.take_completed()); !handled) return handled;
    }
    auto step = state.streamed_call.accept(part);
    if (!step) return std::unexpected(step.error());
    if (*step == GeminiStreamedCall::Step::Pending) continue;
    // The closing piece itself is dropped and the assembled call takes its place in the order.
    if (*step == GeminiStreamedCall::Step::Completed) part = state.streamed_call.take_completed();
    if (auto handled = handle_part(state, std::move(part)); !handled) return handled;
  }
  return {};
}

// Call it once: parts and usage are moved out, so a second reply would lack them.
nlohmann::json gemini_streamed_reply(GeminiStreamState& state) {
  auto response = nlohmann::json::object();
  response["candidates"] = nlohmann::json::array({nlohmann::json{
      {"content", nlohmann::json{{"parts", nlohmann::json(std::move(state.parts))}, {"role", "model"}}}}});
  if (state.response_id) response["responseId"] = *state.response_id;
  if (state.usage_metadata) response["usageMetadata"] = std::move(*state.usage_metadata);
  return response;
}

}  // namespace morvane::model
