/*
 * Turns HTML into plain text or light Markdown and gathers its links. Script and style blocks are
 * cut out first; Converter then makes one pass over the characters, collecting tag text between
 * angle brackets and sending other text to the output or to the link that is open. A closed link
 * is resolved against the base URL, written to the output and added to a bounded list without
 * duplicates. At the end, whitespace is collapsed line by line and entities are decoded.
 */
#include "web/html_to_text.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "net/url_host.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::web {
namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool attribute_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

// The early return spares a copy when nothing matches. The string in from must not be empty, or
// the loop would never move on.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (text.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t found = text.find(from); found != std::string::npos; found = text.find(from, at)) {
    out.append(text, at, found - at);
    out.append(to);
    at = found + from.size();
  }
  out.append(text, at);
  text = std::move(out);
}

// Expects a lower-case name, as handle_tag passes it. Opening and closing tags both count; the
// empty lines this gives vanish in normalize_text_lines.
bool is_line_break_tag(std::string_view name) {
  static constexpr std::string_view names[] = {"p",     "br",    "li",     "tr",     "ul",      "ol",     "div",
                                               "main",  "table", "title",  "header", "footer", "section", "article"};
  return std::ranges::find(names, name) != std::end(names);
}

// "mailto:", "javascript:" and the like, which a relative resolution could
// otherwise take for a path.
bool names_other_scheme(std::string_view href) {
  std::size_t at = 0;
  while (at < href.size() && (std::isalnum(static_cast<unsigned char>(href[at])) || href[at] == '+' ||
                              href[at] == '-' || href[at] == '.'))
    ++at;
  // "mailto:x" stops at the colon with a letter first, so it has a scheme; "a/b:c" stops at the
  // slash and counts as a path.
  if (at == 0 || at >= href.size() || href[at] != ':' || !std::isalpha(static_cast<unsigned char>(href[0])))
    return false;
  const std::string scheme = ascii_lower(href.substr(0, at));
  return scheme != "http" && scheme != "https";
}

// The link being read, from its opening tag until finish_link. The text is still raw here, with
// its entities and line breaks.
struct OpenLink {
  std::string href;
  std::string text;
  std::optional<std::string> title;
};

// Good for one run only, because run moves result_ out and leaves the other state as it was.
class Converter {
 public:
  // If the base URL does not parse, base_ stays empty and every link is reduced to its text.
  Converter(bool markdown, std::string_view base_url) : markdown_(markdown) {
    if (auto base = net::UrlResolver::parse(base_url)) base_.emplace(std::move(*base));
  }

  HtmlExtraction run(std::string_view html) {
    bool in_tag = false;
    std::string tag;
    // '<' and '>' never occur inside a multi-byte sequence, so bytes go over whole.
    for (char c : html) {
      if (c == '<') {
        in_tag = true;
        tag.clear();
      } else if (in_tag) {
        if (c == '>') {
          in_tag = false;
          handle_tag(tag);
        } else {
          tag.push_back(c);
        }
      } else {
        sink().push_back(c);
      }
    }
    // A link still open at the end of the input is finished here, or the text it has collected
    // would be lost.
    if (link_) finish_link();
    // Entities are decoded after the lines are collapsed, so in text outside links
    // "a&nbsp;&nbsp;b" keeps both its spaces.
    result_.text = decode_html_entities(normalize_text_lines(output_));
    return std::move(result_);
  }

 private:
  std::string& sink() { return link_ ? link_->text : output_; }

  // Takes the text between the brackets, such as a href="/x". Tags other than links leave only a
  // separator in the current sink, so a line break inside a link goes into the link's text.
  void handle_tag(std::string_view raw) {
    std::string_view t = trim_unicode_whitespace(raw);
    const bool closing = t.starts_with('/');
    while (t.starts_with('/')) t.remove_prefix(1);
    std::size_t end = 0;
    while (end < t.size() && !ascii_space(t[end])) ++end;
    const std::string name = ascii_lower(t.substr(0, end));
    if (name == "a") {
      if (!closing) {
        std::optional<std::string> title;
        if (auto value = get_tag_attribute(raw, "title")) {
          std::string cleaned = decode_html_entities(collapse_whitespace(*value));
          if (!cleaned.empty()) title = std::move(cleaned);
        }
        // A missing href becomes an empty one, which resolve_link refuses, so an anchor without a
        // target ends up as plain text.
        link_ = OpenLink{get_tag_attribute(raw, "href").value_or(""), "", std::move(title)};
      } else if (link_) {
        finish_link();
      }
      return;
    }
    if (is_line_break_tag(name)) {
      sink().push_back('\n');
    } else if (markdown_ && !closing && (name == "h1" || name == "h2" || name == "h3")) {
      // All three heading levels get a single "#". The line ends make the heading start its own
      // line; the blank one is removed later.
      sink().append("\n\n# ");
    } else {
      // The space keeps neighbouring pieces apart: "<td>1</td><td>2</td>" does not become "12".
      // Extra spaces are collapsed at the end.
      sink().push_back(' ');
    }
  }

  void finish_link() {
    // Moved out and reset first, so that sink points at output_ again for the text that follows
    // the link.
    OpenLink link = std::move(*link_);
    link_.reset();
    const std::string text = decode_html_entities(collapse_whitespace(link.text));
    auto resolved = resolve_link(link.href, text, std::move(link.title));
    if (!resolved) {
      output_.append(text);
      return;
    }
    // Rendering comes first because the next line moves the link away. It also means that links
    // beyond the list limit still appear in the text.
    render_link(*resolved);
    add_unique_link(std::move(*resolved));
  }

  std::optional<ExtractedLink> resolve_link(std::string_view raw_href, const std::string& text,
                                            std::optional<std::string> title) {
    const std::string decoded = decode_html_entities(raw_href);
    const std::string_view href = trim_unicode_whitespace(decoded);
    // An empty href or a bare "#part" leads back to the same page, so it is not worth listing.
    if (href.empty() || href.starts_with('#') || names_other_scheme(href) || !base_) return std::nullopt;
    // Pages repeat their links: each href is resolved once.
    auto known = resolved_.find(std::string(href));
    if (known == resolved_.end()) {
      std::optional<std::string> url;
      if (auto resolved = base_->resolve(href);
          resolved && (resolved->scheme == "http" || resolved->scheme == "https"))
        url = std::move(resolved->url);
      // Failures are stored too, as an empty optional, so a bad href is not tried again.
      known = resolved_.emplace(std::string(href), std::move(url)).first;
    }
    if (!known->second) return std::nullopt;
    std::string shown(trim_unicode_whitespace(text));
    // A link without text, for instance around an image, shows its URL instead of nothing.
    if (shown.empty()) shown = *known->second;
    return ExtractedLink{std::move(shown), *known->second, std::move(title)};
  }

  void render_link(const ExtractedLink& link) {
    if (!markdown_) {
      output_.append(link.text);
      return;
    }
    std::string text = link.text;
    // The backslash has to go first; done later, it would double the ones added for the brackets.
    // "a[1]" becomes "a\[1\]".
    replace_all(text, "\\", "\\\\");
    replace_all(text, "[", "\\[");
    replace_all(text, "]", "\\]");
    std::string url = link.url;
    // A ")" in the URL would end the Markdown target early, so "/x_(y)" is written as
    // "/x_%28y%29". The link list keeps the URL unchanged.
    replace_all(url, "(", "%28");
    replace_all(url, ")", "%29");
    output_.append(fmt::format("[{}]({})", text, url));
  }

  void add_unique_link(ExtractedLink link) {
    std::string key = link.url;
    // The zero byte marks where the URL ends, so that two different pairs do not run together into
    // one key. The same URL with another text is a separate entry.
    key.push_back('\0');
    key += link.text;
    // Asked before the limit is tested, so repeating a listed link on a full list does not set
    // links_truncated.
    if (seen_.contains(key)) return;
    if (result_.links.size() >= kMaxExtractedLinks) {
      result_.links_truncated = true;
      return;
    }
    seen_.insert(std::move(key));
    result_.links.push_back(std::move(link));
  }

  bool markdown_;
  std::optional<net::UrlResolver> base_;
  // Keyed by the decoded and trimmed href; an empty value marks one that gave no http or https
  // URL.
  std::unordered_map<std::string, std::optional<std::string>> resolved_;
  std::string output_;
  std::optional<OpenLink> link_;
  HtmlExtraction result_;
  std::unordered_set<std::string> seen_;  // url and text of each listed link
};

}  // namespace

HtmlExtraction html_to_text(std::string_view html, bool markdown, std::string_view base_url) {
  const std::string without = strip_tag_blocks(strip_tag_blocks(html, "script"), "style");
  return Converter(markdown, base_url).run(without);
}

// Searches a lower-case copy but cuts from the original, which depends on both having the same
// length. The tag must be given in lower case. Text on either side of a block is joined directly.
std::string strip_tag_blocks(std::string_view text, std::string_view tag) {
  const std::string lower = ascii_lower(text);
  const std::string open = fmt::format("<{}", tag);
  const std::string close = fmt::format("</{}>", tag);
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  for (;;) {
    const std::size_t start = lower.find(open, cursor);
    if (start == std::string::npos) {
      out.append(text.substr(cursor));
      return out;
    }
    out.append(text.substr(cursor, start - cursor));
    const std::size_t end = lower.find(close, start);
    // A block that is never closed takes the rest of the text with it.
    if (end == std::string::npos) return out;
    cursor = end + close.size();
  }
}

// Reads the tag from left to right and returns the first attribute with that name, ignoring case
// and decoding entities. For a href="/x", the tag name "a" is read like an attribute without a
// value and passed over, then href gives "/x".
std::optional<std::string> get_tag_attribute(std::string_view tag_text, std::string_view name) {
  std::size_t at = 0;
  const std::size_t n = tag_text.size();
  while (at < n) {
    while (at < n && ascii_space(tag_text[at])) ++at;
    if (at >= n) break;
    if (!attribute_name_char(tag_text[at])) {
      // Stepping over characters such as "/" keeps the loop moving.
      ++at;
      continue;
    }
    const std::size_t name_start = at;
    while (at < n && attribute_name_char(tag_text[at])) ++at;
    const std::string_view found = tag_text.substr(name_start, at - name_start);
    while (at < n && ascii_space(tag_text[at])) ++at;
    // A name without "=" has no value; at already stands on the next name, so nothing is skipped.
    if (at >= n || tag_text[at] != '=') continue;
    ++at;
    while (at < n && ascii_space(tag_text[at])) ++at;
    if (at >= n) return std::nullopt;
    std::string_view value;
    if (tag_text[at] == '"' || tag_text[at] == '\'') {
      const char quote = tag_text[at++];
      const std::size_t close = tag_text.find(quote, at);
      // Without a closing quote the value runs to the end of the tag.
      const std::size_t end = close == std::string_view::npos ? n : close;
      value = tag_text.substr(at, end - at);
      at = close == std::string_view::npos ? n : close + 1;
    } else {
      const std::size_t start = at;
      while (at < n && !ascii_space(tag_text[at])) ++at;
      value = tag_text.substr(start, at - start);
    }
    if (ascii_lower(found) == ascii_lower(name)) return decode_html_entities(value);
  }
  return std::nullopt;
}

// Collapses each line by itself and drops the empty ones, so the result has no blank lines and no
// line end at its close: "a\n\nb\r\n" becomes "a\nb".
std::string normalize_text_lines(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at <= text.size()) {
    // When no line end is left, min turns npos into the text's size; at then moves one past it,
    // which ends the loop.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string collapsed = collapse_whitespace(line);
    if (!collapsed.empty()) {
      if (!out.empty()) out.push_back('\n');
      out.append(collapsed);
    }
    at = end + 1;
  }
  return out;
}

// Knows just these six spellings; others, such as "&copy;", stay as written.
std::string decode_html_entities(std::string_view text) {
  std::string out(text);
  replace_all(out, "&nbsp;", " ");
  replace_all(out, "&amp;", "&");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&#39;", "'");
  return out;
}

}  // namespace morvane::web
