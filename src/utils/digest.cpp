/*
 * Derives names from SHA-256 digests: a readable label cut from the text itself, and a versioned
 * hash of some content.
 */
#include "utils/digest.hpp"

#include <fmt/format.h>

#include <span>

#include "utils/hex.hpp"
#include "utils/sha256.hpp"
#include "utils/utf8.hpp"

namespace morvane {

namespace {

constexpr std::size_t name_characters = 80;
constexpr std::string_view version_tag = "process-version-v2";

bool is_name_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string content_name_with_digest(std::string_view text) {
  std::string name;
  std::size_t pos = 0;
  for (std::size_t kept = 0; kept < name_characters && pos < text.size(); ++kept) {
    // A multi-byte character, or a stray invalid sequence, is one "_".
    const Utf8Step step = scan_utf8(text, pos);
    const auto first = static_cast<unsigned char>(text[pos]);
    name.push_back(step.length == 1 && is_name_byte(first) ? static_cast<char>(first) : '_');
    pos += step.length;
  }
  // Hashing the whole text tells apart labels whose visible part is the same, such as "a/b" and
  // "a:b", both shown as "a_b".
  const Sha256Digest digest = sha256(text);
  return fmt::format("{}-{}", name, lower_hex(std::span(digest).first(8)));
}

std::string process_version_hash(std::string_view content, std::uint64_t number) {
  Sha256 hash;
  hash.update(version_tag);
  // The explicit length keeps the zero byte, which a conversion from a plain C string would drop.
  hash.update(std::string_view("\0", 1));
  hash.update(content);
  // The number appears only in the text; it is not hashed.
  return fmt::format("{}-m{}-{}", version_tag, number, lower_hex(hash.finish()));
}

}  // namespace morvane
