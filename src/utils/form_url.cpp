/*
 * Encodes and decodes form bodies and query strings. Pairs are split at "&" and "=" while still
 * encoded, and only then is each half decoded, so an escaped "%26" or "%3D" stays part of its key
 * or value.
 */
#include "utils/form_url.hpp"

namespace morvane {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter "A". An escape cut short by the end of the text,
      // such as "%4", fails the bounds test and is copied as it stands.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string form_url_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that c >> 4 stays within 0 to 15; a negative char would index outside the digits.
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

std::string form_url_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Even an empty key and value add "=", so out is empty only before the first pair.
    if (!out.empty()) out.push_back('&');
    out += form_url_encode(key);
    out.push_back('=');
    out += form_url_encode(value);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_url_decode_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first "=" splits: "a=b=c" is the key "a" with the value "b=c".
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos) {
      pairs.emplace_back(form_url_decode(piece), std::string());
    } else {
      pairs.emplace_back(form_url_decode(piece.substr(0, equals)), form_url_decode(piece.substr(equals + 1)));
    }
  }
  return pairs;
}

}  // namespace morvane
