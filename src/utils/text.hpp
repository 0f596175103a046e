#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// Collapses every run of Unicode white space to one space, drops it at both
// ends, and shortens the result to `limit` scalar values, the last three being
// "..." when anything was cut. Invalid UTF-8 in the input becomes U+FFFD so
// that the result is always valid text.
std::string compact_text(std::string_view text, std::size_t limit);

// The words between runs of Unicode white space joined by single spaces
// (invalid UTF-8 read lossily).
std::string collapse_whitespace(std::string_view text);

// The text trimmed of surrounding Unicode white space and, when it holds more
// than `limit` scalar values, its first `limit` followed by `mark`. Invalid
// UTF-8 becomes U+FFFD first. For quoting outside text in log lines.
std::string trimmed_excerpt(std::string_view text, std::size_t limit, std::string_view mark);

// How much of an id taken from a request a message quotes.
inline constexpr std::size_t kShownIdScalars = 200;

// An outside id as an error text names it: its first kShownIdScalars scalar
// values (invalid UTF-8 read lossily), so a huge id is not echoed whole.
std::string shown_id(std::string_view id);

// The text with each CR LF pair, then each lone CR, turned into LF.
std::string lf_line_endings(std::string_view text);

// Full Unicode lower-casing (root locale) of valid UTF-8 text.
std::string unicode_lower(std::string_view text);

// The text with A-Z lowered; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// The text without leading and trailing Unicode white space (valid UTF-8 in).
std::string_view trim_unicode_whitespace(std::string_view text);

// The non-empty pieces between Unicode white space and commas, in order
// (invalid UTF-8 read lossily): how search tools read their words.
std::vector<std::string> split_search_words(std::string_view text);

// Whether a scalar value has the Unicode White_Space property.
bool is_unicode_whitespace(char32_t scalar);

// C0 controls, DEL and the C1 controls (U+0000-U+001F, U+007F-U+009F).
bool is_control_character(char32_t scalar);

// Whether the text holds a control character (NUL included). Bytes that are
// not UTF-8 are not controls.
bool contains_control_character(std::string_view text);

// The text with each control character written as \u followed by four
// upper-case hex digits, for quoting outside text in a message.
std::string escape_control_characters(std::string_view text);

}  // namespace morvane
