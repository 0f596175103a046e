/*
 * Escapes text byte by byte for use in a URL path; the two public functions differ only in which
 * extra characters they leave alone.
 */
#include "utils/percent_encode.hpp"

#include <fmt/format.h>

namespace morvane {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percent_encode(std::string_view text, std::string_view also_kept) {
  // A segment of dots alone would be folded away by URL normalisation.
  const bool dots_only = text == "." || text == "..";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Without the unsigned cast, a byte above 0x7F could be negative and would not format as two
    // hex digits.
    const auto c = static_cast<unsigned char>(ch);
    if (!dots_only && (is_unreserved(c) || also_kept.find(ch) != std::string_view::npos)) {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string percent_encode_path_segment(std::string_view text) { return percent_encode(text, "!$&'()*+,;=:@"); }

std::string percent_encode_unreserved(std::string_view text) { return percent_encode(text, ""); }

}  // namespace morvane
