/*
 * Turns bytes into base64 text through nettle and reads such text back with a decoder of its own.
 * The URL-safe form is made by rewriting the standard one. Decoding looks characters up in a
 * 256-entry table built at compile time and gathers their six-bit values in an accumulator that
 * gives up a byte once eight bits are held.
 */
#include "utils/base64.hpp"

#include <fmt/format.h>
#include <nettle/base64.h>

#include <array>
#include <cstdint>

namespace morvane {

namespace {

constexpr std::int8_t not_in_alphabet = -1;

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(not_in_alphabet);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto decode_table = make_decode_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
  // Padded, without line breaks.
  base64_encode_raw(out.data(), bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  return out;
}

std::string base64url_encode_unpadded(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// The usual decoders accept white space, missing padding and stray bits, so
// the strict form is checked and decoded here.
std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0)
    return std::unexpected(
        fmt::format("invalid base64: length {} is not a multiple of 4", text.size()));

  std::size_t padding = 0;
  // The length is a multiple of four by now, so non-empty text has at least four characters and
  // size() - 2 stays in range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_end = text.size() - padding;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::int8_t value = decode_table[c];
    if (value == not_in_alphabet) {
      if (c == '=')
        return std::unexpected(fmt::format("invalid base64: misplaced padding at index {}", i));
      return std::unexpected(fmt::format("invalid base64: byte 0x{:02x} at index {}", c, i));
    }
    // Used bits are not cleared; only the low bit_count bits still matter. In "TWE=" the values 19
    // and 22 make 12 bits: "M" goes out and 4 bits wait for the next character.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  // One "=" leaves 2 unused bits, two leave 4. "TWF=" fails because F is 5, whose low two bits are
  // 01.
  if (padding != 0 && (bits & ((1u << bit_count) - 1)) != 0)
    return std::unexpected(
        fmt::format("invalid base64: non-zero trailing bits at index {}", data_end - 1));
  return out;
}

}  // namespace morvane
