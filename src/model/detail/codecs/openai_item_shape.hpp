#pragma once

// What the request-shape line reads of one OpenAI Responses input item.

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::model {

// Scalar values; a stray invalid byte counts as one so that counting never
// depends on the text being valid.
std::size_t openai_char_count(std::string_view text);

// One input item's content, read in one pass over its parts.
struct OpenAiContentShape {
  std::size_t chars = 0;
  std::vector<std::size_t> image_sizes;
  std::string types;  // the parts' types joined by "+"
  std::size_t type_count = 0;
};
OpenAiContentShape openai_content_shape(const nlohmann::json* content);

// Appends "role:types" of the item.
void append_openai_item_shape(std::string& out, const nlohmann::json& item, const nlohmann::json* content,
                              const OpenAiContentShape& shape);

}  // namespace morvane::model
