/*
 * Splits the old text into lines without their endings, applies the hunks one after another to
 * that list, and joins it again with a single ending. A cursor carries the position from hunk to
 * hunk and only moves forward. An anchor or context must match exactly once from the cursor on;
 * zero or several matches end the whole patch with an error and no text.
 */
#include "workspace/patch_hunks.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace morvane::workspace {

using file_access::PatchHunk;

std::expected<std::string, std::string> apply_patch_hunks(std::string_view old_text,
                                                          const std::vector<PatchHunk>& hunks, std::string_view path) {
  const std::string_view ending = old_text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const bool final_newline = old_text.ends_with('\n');

  std::vector<std::string> lines;
  std::string current;
  for (std::size_t i = 0; i < old_text.size(); ++i) {
    // Only a CR directly before an LF is dropped; a lone CR stays part of its line.
    if (old_text[i] == '\r' && i + 1 < old_text.size() && old_text[i + 1] == '\n') continue;
    if (old_text[i] == '\n') {
      lines.push_back(std::move(current));
      current.clear();
    } else {
      current += old_text[i];
    }
  }
  // "a\nb" leaves "b" unpushed after the loop, and empty text becomes one empty line, while "a\n"
  // gives just "a".
  if (!final_newline || lines.empty()) lines.push_back(std::move(current));

  std::size_t cursor = 0;
  for (std::size_t number = 1; number <= hunks.size(); ++number) {
    const PatchHunk& hunk = hunks[number - 1];
    if (hunk.anchor) {
      std::size_t count = 0;
      std::size_t found = 0;
      for (std::size_t i = cursor; i < lines.size(); ++i) {
        if (lines[i] == *hunk.anchor && count++ == 0) found = i;
      }
      if (count != 1) return std::unexpected(fmt::format(fmt::runtime(kAnchorConflict), path, number, count));
      // The cursor rests on the anchor line itself, so the hunk's old lines may begin with it.
      cursor = found;
    }
    const std::size_t n = hunk.old_lines.size();
    std::size_t position = cursor;
    if (n > 0) {
      std::size_t count = 0;
      // Overlapping places count separately: old lines a, a in a file of a, a, a match at 0 and 1,
      // which is a conflict.
      for (std::size_t p = cursor; p + n <= lines.size(); ++p) {
        if (std::equal(hunk.old_lines.begin(), hunk.old_lines.end(), lines.begin() + p) && count++ == 0) position = p;
      }
      if (count != 1) return std::unexpected(fmt::format(fmt::runtime(kContextConflict), path, number, count));
    }
    if (hunk.end_of_file && position + n != lines.size()) {
      return std::unexpected(fmt::format(fmt::runtime(kEndOfFileConflict), path, number));
    }
    lines.erase(lines.begin() + position, lines.begin() + position + n);
    lines.insert(lines.begin() + position, hunk.new_lines.begin(), hunk.new_lines.end());
    // The next hunk searches after the inserted lines, so it cannot match text this one added.
    // Replacing 2 lines at position 5 with 3 puts the cursor at 8.
    cursor = position + hunk.new_lines.size();
  }

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += ending;
    out += lines[i];
  }
  if (final_newline) out += ending;
  return out;
}

}  // namespace morvane::workspace
