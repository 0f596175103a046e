/*
 * Decides whether a file counts as text, either by its name or by its content. The name test looks
 * the extension up in a fixed table and never reads the file; the content test decodes characters
 * and rejects control characters. Normalizing runs the content test first and builds a new string
 * only for text that passed.
 */
#include "workspace/text_typing.hpp"

#include <array>
#include <utility>

#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::workspace {
namespace {

// Keys must be lower case, since the lookup lowers the extension before comparing.
// attachment_media_kind names each application type listed here; a new one has to be added there
// too, or its files get the kind "file".
constexpr std::array<std::pair<std::string_view, std::string_view>, 45> kTextTypes{{
    {"c", "text/plain"},     {"h", "text/plain"},     {"rs", "text/plain"},    {"ts", "text/plain"},
    {"js", "text/plain"},    {"py", "text/plain"},    {"rb", "text/plain"},    {"go", "text/plain"},
    {"kt", "text/plain"},    {"cc", "text/plain"},    {"cs", "text/plain"},    {"sh", "text/plain"},
    {"txt", "text/plain"},   {"log", "text/plain"},   {"ini", "text/plain"},   {"cfg", "text/plain"},
    {"env", "text/plain"},   {"tsx", "text/plain"},   {"jsx", "text/plain"},   {"mjs", "text/plain"},
    {"cjs", "text/plain"},   {"php", "text/plain"},   {"cpp", "text/plain"},   {"hpp", "text/plain"},
    {"zsh", "text/plain"},   {"ps1", "text/plain"},   {"sql", "text/plain"},   {"text", "text/plain"},
    {"conf", "text/plain"},  {"java", "text/plain"},  {"bash", "text/plain"},  {"fish", "text/plain"},
    {"swift", "text/plain"}, {"gitignore", "text/plain"},
    {"md", "text/markdown"}, {"markdown", "text/markdown"},
    {"htm", "text/html"},    {"html", "text/html"},   {"css", "text/css"},     {"csv", "text/csv"},
    {"json", "application/json"}, {"yml", "application/yaml"}, {"yaml", "application/yaml"},
    {"toml", "application/toml"}, {"xml", "application/xml"},
}};

// Counted in decoded characters, not bytes, so 4096 three-byte characters cover 12288 bytes.
constexpr std::size_t kScannedCharacters = 4096;

}  // namespace

std::optional<std::string> text_mime_for_extension(std::string_view path) {
  // Both separators are cut, so a dot in a folder name is not taken for an extension:
  // "v1.md/README" has none.
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A name whose only dot comes first, such as ".profile", has no extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = name.substr(dot + 1);
  // A trailing dot, as in "notes.", leaves the extension empty.
  if (extension.empty() || !check_utf8(extension)) return std::nullopt;
  const std::string key = ascii_lower(extension);
  for (const auto& [known, mime] : kTextTypes) {
    if (known == key) return std::string(mime);
  }
  return std::nullopt;
}

bool is_plain_text(std::string_view text) {
  // NUL is searched for in the whole text, beyond the limit that applies to the other control
  // characters.
  if (text.find('\0') != std::string_view::npos) return false;
  std::size_t pos = 0;
  for (std::size_t seen = 0; seen < kScannedCharacters && pos < text.size(); ++seen) {
    // next_scalar moves pos past the character it returns, which is what advances the loop through
    // the bytes.
    const char32_t c = next_scalar(text, pos);
    const bool allowed_control = c == U'\t' || c == U'\n' || c == U'\f' || c == U'\r';
    if (is_control_character(c) && !allowed_control) return false;
  }
  return true;
}

std::optional<std::string> normalize_plain_text(std::string_view text) {
  // The test sees the text as it came in, so a leading mark still counts towards the scanned
  // characters.
  if (!is_plain_text(text)) return std::nullopt;
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return lf_line_endings(text);
}

}  // namespace morvane::workspace
