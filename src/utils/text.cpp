/*
 * Cleans and shortens text from outside for messages, logs and search: white space, control
 * characters, line endings, letter case and length in scalar values. The functions that walk
 * scalars use scan_utf8 where bad bytes must be told apart and next_scalar where the text is
 * already valid. For the latter reason the excerpt, id and word functions first make a lossily
 * decoded copy, work on views into it and return strings of their own. No state is kept between
 * calls.
 */
#include "utils/text.hpp"

#include <cstdint>

#include <fmt/format.h>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "utils/utf8.hpp"

namespace morvane {

bool is_unicode_whitespace(char32_t scalar) {
  // ASCII's White_Space is tab to carriage return and space; ICU only beyond.
  if (scalar < 0x80) return (scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x20;
  // U+0085, U+00A0 and U+3000 are white space past the ASCII range and are answered here.
  return u_isUWhiteSpace(static_cast<UChar32>(scalar)) != 0;
}

bool is_control_character(char32_t scalar) { return scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F); }

bool contains_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = scan_utf8(text, pos);
    if (step.kind == Utf8Step::Kind::scalar && is_control_character(step.scalar)) return true;
    // Bad bytes are stepped over as well; the length is at least 1, so the loop moves on each
    // time.
    pos += step.length;
  }
  return false;
}

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = scan_utf8(text, pos);
    if (step.kind == Utf8Step::Kind::scalar && is_control_character(step.scalar)) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(step.scalar));
    } else {
      out.append(text.substr(pos, step.length));
    }
    pos += step.length;
  }
  return out;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // White space is noted here, not written; the next word writes the one space. A run at the end
  // therefore leaves nothing behind, and because the flag is set only once out holds something, a
  // run at the start vanishes too: "  a \t b " gives "a b".
  bool pending_space = false;
  const auto word = [&](std::string_view piece) {
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(piece);
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    // ASCII needs no decoding: its white space is tab to carriage return and space.
    if (byte < 0x80) {
      if ((byte >= 0x09 && byte <= 0x0D) || byte == 0x20) {
        pending_space = !out.empty();
      } else {
        word(text.substr(pos, 1));
      }
      ++pos;
      continue;
    }
    const Utf8Step step = scan_utf8(text, pos);
    if (step.kind != Utf8Step::Kind::scalar) {
      // One U+FFFD stands for the whole bad sequence and counts as part of a word, not as a gap.
      word("\xEF\xBF\xBD");
    } else if (is_unicode_whitespace(step.scalar)) {
      pending_space = !out.empty();
    } else {
      word(text.substr(pos, step.length));
    }
    pos += step.length;
  }
  return out;
}

std::string compact_text(std::string_view text, std::size_t limit) {
  const std::string joined = collapse_whitespace(text);
  const std::size_t count = count_scalars(joined);
  if (count <= limit) return joined;
  // The dots are paid for out of the limit: with a limit of 10, a text of 12 scalars keeps 7 and
  // gains 3 dots.
  std::string out(cut_to_scalars(joined, limit > 3 ? limit - 3 : 0));
  out.append("...");
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t pos = 0;
  std::size_t begin = text.size();
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (!is_unicode_whitespace(next_scalar(text, pos))) {
      begin = start;
      break;
    }
  }
  // begin still at the end means that the text is empty or all white space.
  if (begin == text.size()) return text.substr(0, 0);
  // An ASCII byte is always a scalar of its own, so a tail of ASCII spaces
  // ends the text without decoding the long middle.
  std::size_t end = text.size();
  // pos is just past the first scalar that is not white space, so walking back never needs to go
  // below it.
  while (end > pos && static_cast<unsigned char>(text[end - 1]) < 0x80) {
    if (!is_unicode_whitespace(static_cast<char32_t>(text[end - 1]))) return text.substr(begin, end - begin);
    --end;
  }
  if (end == pos) return text.substr(begin, pos - begin);
  // The tail met a non-ASCII byte, which may belong to white space such as U+3000. The rest is
  // decoded forward, and end moves past each scalar that is not white space.
  end = pos;
  while (pos < text.size()) {
    if (!is_unicode_whitespace(next_scalar(text, pos))) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string> split_search_words(std::string_view text) {
  const std::string valid = decode_utf8_lossy(text);
  std::vector<std::string> words;
  std::size_t pos = 0;
  std::size_t start = 0;
  while (pos < valid.size()) {
    const std::size_t before = pos;
    const char32_t c = next_scalar(valid, pos);
    if (c == U',' || is_unicode_whitespace(c)) {
      // Two separators in a row leave before equal to start, so "a, b" gives "a" and "b" with no
      // empty word between them.
      if (before > start) words.emplace_back(valid.substr(start, before - start));
      start = pos;
    }
  }
  if (valid.size() > start) words.emplace_back(valid.substr(start));
  return words;
}

std::string trimmed_excerpt(std::string_view text, std::size_t limit, std::string_view mark) {
  const std::string valid = decode_utf8_lossy(text);
  const std::string_view trimmed = trim_unicode_whitespace(valid);
  if (count_scalars(trimmed) <= limit) return std::string(trimmed);
  std::string excerpt(cut_to_scalars(trimmed, limit));
  excerpt += mark;
  return excerpt;
}

std::string shown_id(std::string_view id) {
  const std::string valid = decode_utf8_lossy(id);
  // Copied, because the view points into a local string that ends with this call.
  return std::string(cut_to_scalars(valid, kShownIdScalars));
}

std::string lf_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // The LF of a pair is skipped, its CR having been written as LF already; CR CR LF becomes
      // two LFs.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace morvane
