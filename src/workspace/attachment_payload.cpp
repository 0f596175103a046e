/*
 * Judges attachments by their content and cleans their names, with no file access and no shared
 * state. The upload code asks for a signature first, then for text, and falls back to the name's
 * extension. The MIME strings returned here are compared literally there and in the extension
 * table, so spelling and lower case must agree across these functions.
 */
#include "workspace/attachment_payload.hpp"

#include <array>
#include <utility>

#include "utils/text.hpp"
#include "utils/utf8.hpp"
#include "workspace/text_typing.hpp"

namespace morvane::workspace {

std::optional<std::string> detect_payload_mime(std::string_view bytes) {
  if (bytes.size() >= 8 && bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.size() < 3) return std::nullopt;
  if (bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (bytes.size() >= 6 && (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a"))) return "image/gif";
  // A RIFF container names its content at offset 8, after a four-byte length. The size test must
  // come before substr, which throws when its start lies past the end; other RIFF contents fall
  // through.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF")) {
    if (bytes.substr(8, 4) == "WEBP") return "image/webp";
    if (bytes.substr(8, 4) == "WAVE") return "audio/wav";
  }
  if (bytes.size() >= 5 && bytes.starts_with("%PDF-")) return "application/pdf";
  if (bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp") return "video/mp4";
  return std::nullopt;
}

std::optional<std::string> decode_utf16_text(std::string_view bytes, Utf16Order order) {
  // An even size lets unit_at read i + 1 at every step without leaving the buffer.
  if (bytes.size() < 2 || bytes.size() % 2 != 0) return std::nullopt;
  const bool little = order == Utf16Order::little_endian;
  const std::string_view mark = little ? std::string_view("\xff\xfe", 2) : std::string_view("\xfe\xff", 2);
  if (!bytes.starts_with(mark)) return std::nullopt;
  auto unit_at = [&](std::size_t i) -> char32_t {
    // Through unsigned char, since a signed char holding 0xFF would widen to a negative value and
    // spoil the upper bits.
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return little ? static_cast<char32_t>(a | (b << 8)) : static_cast<char32_t>((a << 8) | b);
  };
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 2; i < bytes.size(); i += 2) {
    const char32_t unit = unit_at(i);
    // A low surrogate is consumed together with the high one before it, so one met here stands
    // alone and the text is refused.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return std::nullopt;
      const char32_t low = unit_at(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of 2 skips the
      // low half.
      append_utf8(text, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
      continue;
    }
    append_utf8(text, unit);
  }
  return normalize_plain_text(text);
}

// "..my file..v2.txt." becomes "my_file_v2.txt". A name that is empty or all dots gives an empty
// string, for which the caller must find another name.
std::string sanitize_file_name(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    const Utf8Step step = scan_utf8(name, pos);
    const char c = name[pos];
    const bool plain = step.length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_');
    kept.push_back(plain ? c : '_');
    pos += step.length;
  }
  const auto first = kept.find_first_not_of('.');
  if (first == std::string::npos) return {};
  kept = kept.substr(first, kept.find_last_not_of('.') - first + 1);
  // "a..b" would pass here and be refused by every check of a stored path.
  std::string out;
  out.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size();) {
    std::size_t run = 0;
    while (i + run < kept.size() && kept[i + run] == '.') ++run;
    if (run >= 2) {
      out.push_back('_');
      i += run;
    } else {
      out.push_back(kept[i]);
      ++i;
    }
  }
  return out;
}

bool is_model_supported_image(std::string_view mime) {
  return mime == "image/jpeg" || mime == "image/png" || mime == "image/gif" || mime == "image/webp";
}

std::string_view stored_extension_for_mime(std::string_view mime) {
  // The size must equal the number of rows: a larger one would add empty pairs, and an empty type
  // would then match one and get an empty extension.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kExtensions{{
      {"text/plain", "txt"},
      {"text/markdown", "md"},
      {"text/csv", "csv"},
      {"text/xml", "xml"},
      {"application/xml", "xml"},
      {"application/json", "json"},
      {"application/yaml", "yaml"},
      {"application/toml", "toml"},
      {"application/pdf", "pdf"},
      {"image/png", "png"},
      {"image/jpeg", "jpg"},
      {"image/gif", "gif"},
      {"image/webp", "webp"},
      {"audio/wav", "wav"},
      {"audio/wave", "wav"},
      {"video/mp4", "mp4"},
  }};
  for (const auto& [type, extension] : kExtensions) {
    if (type == mime) return extension;
  }
  return "bin";
}

std::string binary_mime_for_file_name(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // A leading dot does not start an extension, so ".png" stays an octet stream, while "a.PNG" is
  // image/png.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string extension = ascii_lower(file_name.substr(dot + 1));
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "gif") return "image/gif";
  if (extension == "webp") return "image/webp";
  if (extension == "wav") return "audio/wav";
  if (extension == "mp4") return "video/mp4";
  if (extension == "pdf") return "application/pdf";
  return "application/octet-stream";
}

}  // namespace morvane::workspace
