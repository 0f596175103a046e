/*
 * Turns replayed events into plain text and selects the newest part of a history that fits a token
 * limit. The export cuts the events into groups, renders them from the newest back with
 * render_events_text, and joins the ones that fit in their original order. A rendering error ends
 * either function without partial text.
 */
#include "journal/event_text.hpp"

#include <fmt/format.h>

#include <iterator>
#include <vector>

#include "journal/epoch_request.hpp"
#include "model/codecs/native_media.hpp"
#include "model/codecs/rendered_content.hpp"
#include "utils/json/record.hpp"

namespace morvane::journal {
namespace {

model::ModelMessageRole role_of(const model::Content& content) {
  if (const auto* text = std::get_if<model::TextContent>(&content)) return text->role;
  if (const auto* native = std::get_if<model::NativeContent>(&content)) return native->provider;
  return model::ModelMessageRole::ToolResult;
}

std::string_view media_word(std::string_view media) {
  if (media.starts_with("data:image/")) return "image";
  if (media.starts_with("data:audio/")) return "audio";
  return "media";
}

}  // namespace

std::expected<std::string, std::string> render_events_text(std::span<const ReplayedEvent> events) {
  std::string text;
  for (const auto& event : events) {
    // "\nEvent {seq} ({kind}, {role}):\n{text}\n", without a format string
    // parsed for each of the many events.
    const fmt::format_int seq(event.seq);
    text.append("\nEvent ").append(seq.data(), seq.size()).append(" (").append(event.kind).append(", ");
    text.append(json::enum_text(role_of(event.content))).append("):\n");
    // Most events hold no media: their text goes straight into the whole.
    if (event.media_count == 0) {
      model::append_tool_result_value(text, event.content);
      text.push_back('\n');
      continue;
    }
    auto rendered = model::render_native_items_text(event.content);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    text.append(rendered->text).push_back('\n');
    std::size_t item = 0;
    for (const auto& media : rendered->media_data_urls) {
      // Items count from 1 within their event: the second image of event 7 becomes "[image
      // attachment: event 7, item 2]".
      fmt::format_to(std::back_inserter(text), "[{} attachment: event {}, item {}]\n", media_word(media), event.seq,
                     ++item);
    }
  }
  return text;
}

std::expected<std::string, std::string> journal_export_results(std::span<const ReplayedEvent> events,
                                                               std::uint64_t token_limit) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Index 0 opens a group whatever its kind, so that events ahead of the first "provider" or
    // "user" event still belong to one.
    if (i == 0 || events[i].kind == "provider" || events[i].kind == "user") starts.push_back(i);
  }
  std::vector<std::string> kept;
  std::uint64_t left = token_limit;
  for (std::size_t g = starts.size(); g-- > 0;) {
    const std::size_t end = g + 1 < starts.size() ? starts[g + 1] : events.size();
    auto text = render_events_text(events.subspan(starts[g], end - starts[g]));
    if (!text) return text;
    const std::uint64_t tokens = estimated_text_tokens(*text);
    // Stopping here instead of trying older groups keeps the export free of gaps. With a limit of
    // 100 and estimates of 60, 50 and 10 from the newest back, 60 is kept, 50 exceeds the 40 left,
    // and the 10 is not tried.
    if (tokens > left) break;
    left -= tokens;
    kept.push_back(std::move(*text));
  }
  std::string joined;
  // `kept` was filled newest first, so it is walked backwards.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) joined += *it;
  return joined;
}

}  // namespace morvane::journal
