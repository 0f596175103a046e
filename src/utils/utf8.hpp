#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

// Where UTF-8 validation stopped: the bytes before valid_up_to are valid.
// error_len is the length of the invalid sequence (1 to 3 bytes); it is empty
// when a sequence that began well is cut off by the end of the input.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
std::expected<void, Utf8Error> validate_utf8(std::string_view bytes);

// The first byte from `pos` on that is not ASCII, or the end: most text is
// mostly ASCII, which needs no decoding and is passed eight bytes at a time.
std::size_t ascii_run_end(std::string_view bytes, std::size_t pos);

// "invalid utf-8 sequence of {} bytes from index {}" or
// "incomplete utf-8 byte sequence from index {}".
std::string describe_utf8_error(const Utf8Error& error);

// validate_utf8 with the failure described.
std::expected<void, std::string> check_utf8(std::string_view bytes);

// Scalar values in valid UTF-8 text.
std::size_t count_scalars(std::string_view text);

// UTF-16 code units of valid UTF-8 text: one per scalar, two for those
// outside the basic plane.
std::size_t utf16_length(std::string_view text);

// The first `count` scalar values of valid UTF-8 text (all of it when it is
// shorter); never ends inside a character.
std::string_view cut_to_scalars(std::string_view text, std::size_t count);

// Decodes the scalar at `pos` of valid UTF-8 text and moves `pos` past it.
char32_t next_scalar(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t scalar);

// Valid text with each maximal invalid subpart replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// One step over possibly invalid UTF-8: a scalar, an invalid sequence of
// `length` bytes, or a sequence cut off at the end (`length` reaches the end).
struct Utf8Step {
  enum class Kind { scalar, invalid, incomplete };
  Kind kind;
  char32_t scalar;
  std::size_t length;
};
Utf8Step scan_utf8(std::string_view bytes, std::size_t pos);

}  // namespace morvane
