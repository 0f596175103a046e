#pragma once

// Fetched HTML made cheap for a model to read: one forward scan that turns
// a short list of tags into line breaks and every other tag into a space,
// with light Markdown (h1 to h3 markers, inline links) on request, plus the
// page's links. Deliberately not a tree parser: malformed markup only moves
// where the separators fall, and the output does not depend on how a parser
// would repair the page.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::web {

inline constexpr std::size_t kMaxExtractedLinks = 200;

struct ExtractedLink {
  std::string text;
  std::string url;
  std::optional<std::string> title;
};

struct HtmlExtraction {
  std::string text;
  std::vector<ExtractedLink> links;
  bool links_truncated = false;
};

// `base_url` is the page's final URL; links resolve against it.
HtmlExtraction html_to_text(std::string_view html, bool markdown, std::string_view base_url);

// The text without the named element's blocks, letter case ignored; an
// unclosed block runs to the end.
std::string strip_tag_blocks(std::string_view text, std::string_view tag);

// The decoded value of the named attribute in a tag's raw text.
std::optional<std::string> get_tag_attribute(std::string_view tag_text, std::string_view name);

// Every line collapsed, empty lines dropped, joined by line feeds.
std::string normalize_text_lines(std::string_view text);

// "&nbsp;", "&amp;", "&lt;", "&gt;", "&quot;" and "&#39;", in that order.
std::string decode_html_entities(std::string_view text);

}  // namespace morvane::web
