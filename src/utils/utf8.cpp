/*
 * Checks, measures, cuts and repairs UTF-8 text. scan_utf8 is the one decoder: validation, lossy
 * decoding and next_scalar all advance by the step it returns. The counting and cutting functions
 * do not decode; they tell first bytes from continuation bytes and so give right answers only for
 * valid text.
 */
#include "utils/utf8.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace morvane {

namespace {

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

}  // namespace

// pos must be below the size, as the first byte is read unchecked. The length returned is at least
// 1 in each case, which is what lets callers loop on it.
Utf8Step scan_utf8(std::string_view bytes, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  if (lead < 0x80) return {Utf8Step::Kind::scalar, lead, 1};

  std::size_t need = 0;
  // Allowed range of the second byte; later bytes are always 80..BF.
  unsigned char low = 0x80, high = 0xBF;
  char32_t value = 0;
  // C0 and C1 are left out, since they could only begin overlong forms of ASCII.
  if (in_range(lead, 0xC2, 0xDF)) {
    need = 2;
    value = lead & 0x1F;
  } else if (in_range(lead, 0xE0, 0xEF)) {
    need = 3;
    value = lead & 0x0F;
    // After E0 a second byte below A0 would be overlong; after ED one above 9F would be a
    // surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (in_range(lead, 0xF0, 0xF4)) {
    need = 4;
    value = lead & 0x07;
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
    // U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {Utf8Step::Kind::invalid, 0, 1};
  }

  for (std::size_t i = 1; i < need; ++i) {
    // Reached only when the bytes present all fit, so more input could still complete the
    // sequence: E2 82 at the end is incomplete with length 2.
    if (pos + i >= bytes.size()) return {Utf8Step::Kind::incomplete, 0, i};
    const auto next = static_cast<unsigned char>(bytes[pos + i]);
    const bool ok = i == 1 ? in_range(next, low, high) : in_range(next, 0x80, 0xBF);
    // The byte that does not fit is not counted, so the next step reads it afresh: E2 82 41 is an
    // invalid pair followed by "A".
    if (!ok) return {Utf8Step::Kind::invalid, 0, i};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (next & 0x3F);
  }
  return {Utf8Step::Kind::scalar, value, need};
}

// pos must not pass the size, or the unsigned subtraction wraps.
std::size_t ascii_run_end(std::string_view bytes, std::size_t pos) {
  for (std::uint64_t word = 0; bytes.size() - pos >= sizeof word; pos += sizeof word) {
    // Copied because the position need not be aligned for a 64-bit read. The mask tests the top
    // bit of all eight bytes, so byte order does not matter; the loop below finds the exact byte.
    std::memcpy(&word, bytes.data() + pos, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
  return pos;
}

std::expected<void, Utf8Error> validate_utf8(std::string_view bytes) {
  std::size_t pos = ascii_run_end(bytes, 0);
  while (pos < bytes.size()) {
    const Utf8Step step = scan_utf8(bytes, pos);
    if (step.kind == Utf8Step::Kind::invalid)
      return std::unexpected(Utf8Error{pos, step.length});
    if (step.kind == Utf8Step::Kind::incomplete)
      return std::unexpected(Utf8Error{pos, std::nullopt});
    // pos is again at the start of a sequence or at the end, so an error reports a true boundary.
    pos = ascii_run_end(bytes, pos + step.length);
  }
  return {};
}

std::string describe_utf8_error(const Utf8Error& error) {
  if (error.error_len)
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error.error_len,
                       error.valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", error.valid_up_to);
}

std::expected<void, std::string> check_utf8(std::string_view bytes) {
  if (auto valid = validate_utf8(bytes); !valid)
    return std::unexpected(describe_utf8_error(valid.error()));
  return {};
}

// Counts the bytes that are not of the form 10xxxxxx, one for each scalar in valid text.
std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A four-byte sequence leads with 0xF0 or above.
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

std::string_view cut_to_scalars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Cuts at the first byte of the scalar after the last one wanted, which leaves that last one
      // whole: "a€b" cut to 2 keeps four bytes. The view shares the memory of text.
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

// pos must be below the size; callers test it before each call.
char32_t next_scalar(std::string_view text, std::size_t& pos) {
  const Utf8Step step = scan_utf8(text, pos);
  if (step.kind != Utf8Step::Kind::scalar) {
    // Callers promise valid text; step over one byte rather than loop.
    pos += 1;
    return U'\uFFFD';
  }
  pos += step.length;
  return step.scalar;
}

// The value is not checked for surrogates or for the upper limit. U+20AC takes the three-byte
// branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t scalar) {
  const auto c = static_cast<std::uint32_t>(scalar);
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: one bad byte can grow into the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Utf8Step step = scan_utf8(bytes, pos);
    if (step.kind == Utf8Step::Kind::scalar)
      out.append(bytes.substr(pos, step.length));
    else
      out.append("\xEF\xBF\xBD");
    pos += step.length;
  }
  return out;
}

}  // namespace morvane
