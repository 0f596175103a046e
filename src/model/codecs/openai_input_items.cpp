/*
 * Encodes single messages into pieces of an OpenAI Responses "input" list and measures them for
 * the request-shape line. openai_input_piece runs the full codec on a request that holds just the
 * one message, then records each resulting item's compact text, end offset and shape. Shapes of
 * consecutive pieces can be joined with append, which gives the same totals and strings as adding
 * the items one by one to a single shape.
 */
#include "model/codecs/openai_input_items.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "db/schema/result_media.hpp"
#include "model/codecs/openai_responses_codec.hpp"
#include "model/detail/codecs/media_payload.hpp"
#include "model/detail/codecs/openai_item_shape.hpp"
#include "model/records/json_members.hpp"
#include "utils/json/text_writer.hpp"
#include "utils/saturating.hpp"
#include "utils/utf8.hpp"

namespace morvane::model {

// Counts characters, not bytes. At the loop's start pos is just past an ASCII run, so each round
// takes one other sequence and the ASCII behind it. For "aé bc", 6 bytes in UTF-8, the first run
// counts 1, then "é" counts 1 and " bc" 3, which makes 5.
std::size_t openai_char_count(std::string_view text) {
  // Most of a body is ASCII: a byte a scalar, with no decoding.
  std::size_t pos = ascii_run_end(text, 0);
  std::size_t count = pos;
  while (pos < text.size()) {
    // One scalar (or one stray sequence), then the ASCII after it.
    const std::size_t after = pos + scan_utf8(text, pos).length;
    pos = ascii_run_end(text, after);
    count += 1 + (pos - after);
  }
  return count;
}

// Content that is null or of another type gives an empty shape, and a plain string gives only a
// character count. In an array, text is counted whatever the part's type, but an image size is
// recorded only for an "input_image" whose URL is text.
OpenAiContentShape openai_content_shape(const nlohmann::json* content) {
  OpenAiContentShape shape;
  if (content == nullptr) return shape;
  if (content->is_string()) {
    shape.chars = openai_char_count(content->get_ref<const std::string&>());
    return shape;
  }
  if (!content->is_array()) return shape;
  for (const nlohmann::json& part : *content) {
    if (const std::string* text = json_text_member(part, "text")) shape.chars += openai_char_count(*text);
    const std::string* type = json_text_member(part, "type");
    if (type == nullptr) continue;
    // The separator goes by the count, not by whether types is empty, so a part with an empty type
    // name still keeps its place.
    if (shape.type_count++ > 0) shape.types += '+';
    shape.types += *type;
    if (*type != "input_image") continue;
    if (const std::string* url = json_text_member(part, "image_url"))
      shape.image_sizes.push_back(payload_base64_chars(*url));
  }
  return shape;
}

// A user message with a text and an image part gives "user:input_text+input_image". An item with
// neither role nor content, such as a function_call_output, gives "unknown:none".
void append_openai_item_shape(std::string& out, const nlohmann::json& item, const nlohmann::json* content,
                              const OpenAiContentShape& shape) {
  const std::string* role = json_text_member(item, "role");
  out += role != nullptr ? std::string_view(*role) : std::string_view("unknown");
  out += ':';
  if (content != nullptr && content->is_string())
    out += "string";
  else if (content != nullptr && content->is_array())
    out += shape.type_count > 0 ? std::string_view(shape.types) : std::string_view("array");
  else
    out += "none";
}

void OpenAiInputShape::add_item(const nlohmann::json& item) {
  const nlohmann::json* content = json_member(item, "content");
  const OpenAiContentShape shape = openai_content_shape(content);
  chars += shape.chars;
  media_count += shape.image_sizes.size();
  // Saturates so that a huge total stays at the maximum and does not wrap round to a small one.
  for (const std::size_t size : shape.image_sizes) media_chars = saturating_add(media_chars, size);
  if (items++ > 0) {
    shapes += ',';
    media_by_message += ',';
  }
  append_openai_item_shape(shapes, item, content, shape);
  fmt::format_to(std::back_inserter(media_by_message), "{}", shape.image_sizes.size());
}

void OpenAiInputShape::append(const OpenAiInputShape& later) {
  // Without this return, an empty later would leave a trailing comma in both lists.
  if (later.items == 0) return;
  if (items > 0) {
    shapes += ',';
    media_by_message += ',';
  }
  items += later.items;
  chars += later.chars;
  media_count += later.media_count;
  media_chars = saturating_add(media_chars, later.media_chars);
  shapes += later.shapes;
  media_by_message += later.media_by_message;
}

bool has_tool_search_call(const Content& message) {
  const auto* native = std::get_if<NativeContent>(&message);
  if (native == nullptr || !native->items.is_array()) return false;
  return std::ranges::any_of(native->items, [](const nlohmann::json& item) {
    // The default is a json value, so a "type" that is not text compares unequal; a string default
    // would make value() throw on it.
    return item.is_object() && item.value("type", nlohmann::json()) == "tool_search_call";
  });
}

std::optional<OpenAiInputPiece> openai_input_piece(const Content& message) {
  if (has_tool_search_call(message)) return std::nullopt;
  // Has no instructions, tools or other messages, so the encoded input is exactly what this
  // message adds.
  ModelTurnRequest alone;
  alone.messages.push_back(message);
  auto body = openai_responses_codec(alone);
  if (!body) return std::nullopt;
  const auto input = body->find("input");
  if (input == body->end() || !input->is_array() || db::schema::may_hold_inline_media(*input)) return std::nullopt;
  // Each item is written as it stands in the whole body's list.
  OpenAiInputPiece piece;
  for (const nlohmann::json& item : *input) {
    if (!piece.item_ends.empty()) piece.text += ',';
    piece.text += json::write_json_compact(item);
    // Taken before the next comma is written: items of 5 and 7 bytes end at 5 and 13, and the
    // second starts at 6, one past the first one's end.
    piece.item_ends.push_back(piece.text.size());
    piece.shape.add_item(item);
  }
  return piece;
}

}  // namespace morvane::model
