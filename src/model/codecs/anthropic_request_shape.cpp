/*
 * Measures a JSON request body without changing it: characters of text, typed images with their
 * base64 payload, and long base64 runs sitting inside ordinary text. The recursive walk hands
 * strings to walk_text, which feeds both the text count and the scan for inline runs, while image
 * blocks go to the media counters alone. Results are added to the caller's counters, so one struct
 * can gather several walks.
 */
#include <algorithm>
#include <limits>

#include "model/codecs/anthropic_codec.hpp"
#include "model/detail/codecs/media_payload.hpp"
#include "utils/utf8.hpp"
#include "utils/saturating.hpp"

namespace morvane::model {

namespace {

constexpr std::size_t suspected_run_min_chars = 1024;

void add_saturating(std::uint64_t& counter, std::uint64_t value) { counter = saturating_add(counter, value); }

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::size_t base64_run_end(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_base64_char(text[pos])) ++pos;
  return pos;
}

void walk_text(std::string_view text, AnthropicShapeCounters& counters) {
  add_saturating(counters.text_chars, count_scalars(text));
  add_saturating(counters.suspected_inline_base64_chars, inline_base64_chars(text));
}

}  // namespace

std::uint64_t inline_base64_chars(std::string_view text) {
  constexpr std::string_view marker = ";base64,";
  constexpr std::string_view data_key = "\"data\"";
  std::uint64_t total = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto at_marker = text.find(marker, pos);
    const auto at_key = text.find(data_key, pos);
    if (at_marker == std::string_view::npos && at_key == std::string_view::npos) break;
    std::size_t run_start = std::string_view::npos;
    std::size_t next = 0;
    // npos is the largest size_t, so an absent marker loses to a key that was found; the case of
    // both absent has already left the loop.
    if (at_marker <= at_key) {
      run_start = at_marker + marker.size();
      next = run_start;
    } else {
      // A "data" value that is itself a data URL starts no long run here: in "data":
      // "data:image/png;base64,AAAA" the run after the opening quote stops at the colon after 4
      // characters, and the next pass finds the marker.
      next = at_key + data_key.size();
      auto colon = text.find(':', next);
      if (colon != std::string_view::npos) {
        auto value = colon + 1;
        while (value < text.size() && is_ascii_space(text[value])) ++value;
        if (value < text.size() && text[value] == '"') run_start = value + 1;
      }
    }
    if (run_start != std::string_view::npos) {
      const auto run_end = base64_run_end(text, run_start);
      if (run_end - run_start >= suspected_run_min_chars) add_saturating(total, run_end - run_start);
      // Moving past the run keeps its characters from being scanned again; a run of 1023 adds
      // nothing to the total but is still skipped.
      next = std::max(next, run_end);
    }
    pos = next;
  }
  return total;
}

void anthropic_request_shape_walk(const nlohmann::json& value, AnthropicShapeCounters& counters) {
  if (value.is_string()) {
    walk_text(value.get_ref<const std::string&>(), counters);
  } else if (value.is_array()) {
    for (const auto& element : value) anthropic_request_shape_walk(element, counters);
  } else if (value.is_object()) {
    const auto type = value.find("type");
    const bool typed = type != value.end() && type->is_string();
    if (typed && type->get_ref<const std::string&>() == "text") {
      if (const auto text = value.find("text"); text != value.end() && text->is_string()) {
        walk_text(text->get_ref<const std::string&>(), counters);
      }
    } else if (typed && type->get_ref<const std::string&>() == "image") {
      const auto source = value.find("source");
      // An image block without a source object leaves the counters untouched, so it isn't counted
      // as a medium either.
      if (source == value.end() || !source->is_object()) return;
      add_saturating(counters.typed_media_count, 1);
      const auto data = source->find("data");
      add_saturating(counters.typed_media_base64_chars,
                     payload_base64_chars(data != source->end() && data->is_string()
                                              ? std::string_view(data->get_ref<const std::string&>())
                                              : std::string_view()));
    } else {
      // Member values are walked but keys are not, so {"role": "user", "content": "hi"} adds 4 + 2
      // = 6 text characters.
      for (const auto& [key, member] : value.items()) anthropic_request_shape_walk(member, counters);
    }
  }
}

}  // namespace morvane::model
