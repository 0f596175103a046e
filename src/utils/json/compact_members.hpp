#pragma once

// Top-level members of an object's compact text as our writer produces it
// (valid JSON, no blanks, keys in byte order), found without parsing it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::json {

struct CompactMember {
  std::string_view key;  // as written between the quotes, escapes left in
  std::size_t begin = 0;  // the key's opening quote
  std::size_t end = 0;    // just past the value
};

// Just past the string whose opening quote is at `at`; npos when unclosed.
std::size_t compact_string_end(std::string_view text, std::size_t at);

// Just past the value starting at `at` (a string, a container, or a scalar
// up to the next "," or closing bracket); npos when it does not end.
std::size_t compact_value_end(std::string_view text, std::size_t at);

// Nothing when the text is not one object in that form.
std::optional<std::vector<CompactMember>> compact_object_members(std::string_view text);

// The object text with `"key":value_text` added where the writer would put
// it; nothing when the key is there already, a key holds an escape (its
// order is then not that of the raw bytes) or the text is not an object.
std::optional<std::string> compact_object_with_member(std::string_view text, std::string_view key,
                                                      std::string_view value_text);

}  // namespace morvane::json
