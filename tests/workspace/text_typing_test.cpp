/*
 * Checks the two helpers behind text typing: one maps a file name's extension to a text type, the
 * other cleans plain text or refuses it as binary.
 */
#include "workspace/text_typing.hpp"

#include <gtest/gtest.h>

namespace morvane::workspace {
namespace {

TEST(TextTypingTest, MimeTypeByExtension) {
  // Case is ignored, and only the last path component counts, so "x.md/noext" has no extension.
  // Nor has ".env", whose only dot comes first, unlike "x.env".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"main.RS", "text/plain"},     {"README.markdown", "text/markdown"}, {"a.yml", "application/yaml"},
      {"data.json", "application/json"}, {"x.env", "text/plain"},        {"dir.d/a.CSV", "text/csv"},
      {"a.png", std::nullopt},       {"Makefile", std::nullopt},         {".env", std::nullopt},
      {"a.", std::nullopt},          {"x.md/noext", std::nullopt},
  };
  for (const auto& [name, mime] : cases) EXPECT_EQ(text_mime_for_extension(name), mime) << name;
}

TEST(TextTypingTest, NormalizesPlainTextOrRefusesIt) {
  // Repeated byte order marks are all dropped, and both CRLF and a lone CR become LF.
  EXPECT_EQ(normalize_plain_text("\xEF\xBB\xBF\xEF\xBB\xBF" "a\r\nb\rc\n"), "a\nb\nc\n");
  EXPECT_EQ(normalize_plain_text("tab\tff\f"), "tab\tff\f");
  EXPECT_EQ(normalize_plain_text(std::string("a\0b", 3)), std::nullopt);
  EXPECT_EQ(normalize_plain_text("bell\x07"), std::nullopt);
  EXPECT_EQ(normalize_plain_text("vt\x0B"), std::nullopt);
  EXPECT_EQ(normalize_plain_text("nel\xC2\x85"), std::nullopt);
  // The bell sits at index 4096, behind the leading part that is searched for control characters,
  // so the text passes unchanged.
  const std::string late = std::string(4096, 'x') + "\x07";
  EXPECT_EQ(normalize_plain_text(late), late);
}

}  // namespace
}  // namespace morvane::workspace
