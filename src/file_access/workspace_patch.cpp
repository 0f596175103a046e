/*
 * Turns patch text into an ordered list of add, delete and update operations, and lists the paths
 * they touch with the tier each needs. parse_workspace_patch splits the text into lines and checks
 * the begin and end markers; Parser walks what lies between. Its run method picks a section method
 * by header, and that method consumes its lines and returns the index at which the next section
 * starts. Paths, move targets included, go through header_path, which refuses empty and repeated
 * ones. The first error ends the parse, so a partial list is never returned.
 */
#include "file_access/workspace_patch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::file_access {

namespace {

constexpr std::string_view kBegin = "*** Begin Patch";
constexpr std::string_view kEnd = "*** End Patch";
constexpr std::string_view kEndOfFile = "*** End of File";
// The trailing space belongs to the marker: "*** Add File:x" is not recognised as a header.
constexpr std::string_view kAddHeader = "*** Add File: ";
constexpr std::string_view kDeleteHeader = "*** Delete File: ";
constexpr std::string_view kUpdateHeader = "*** Update File: ";
constexpr std::string_view kMoveLine = "*** Move to: ";

using Error = std::unexpected<std::string>;

// A final line break adds no empty line, while blank lines inside are kept: "a\n\nb\n" gives "a",
// "" and "b". Empty text gives no lines at all.
std::vector<std::string> patch_lines(std::string_view text) {
  const std::string normalized = lf_line_endings(text);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < normalized.size()) {
    // Without a further line break find returns npos, which min cuts to the text's size; start
    // then passes the end and the loop stops.
    const std::size_t end = std::min(normalized.find('\n', start), normalized.size());
    lines.emplace_back(normalized.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool is_file_header(std::string_view line) {
  return line.starts_with(kAddHeader) || line.starts_with(kDeleteHeader) || line.starts_with(kUpdateHeader);
}

// An end marker before the last line closes the section too; run then meets it as an unexpected
// line and refuses the patch.
bool ends_section(std::string_view line) { return is_file_header(line) || line == kEnd; }

class Parser {
 public:
  // last_ is the index of the end marker, which no section consumes. It is computed from lines_,
  // so lines_ must stay declared before it, and the list must not be empty or the subtraction
  // wraps.
  explicit Parser(std::vector<std::string> lines) : lines_(std::move(lines)), last_(lines_.size() - 1) {}

  std::expected<std::vector<PatchOperation>, std::string> run() {
    std::size_t i = 1;
    while (i < last_) {
      const std::string& line = lines_[i];
      std::expected<std::size_t, std::string> next;
      if (line.starts_with(kAddHeader)) {
        next = add_section(i);
      } else if (line.starts_with(kDeleteHeader)) {
        next = delete_section(i);
      } else if (line.starts_with(kUpdateHeader)) {
        next = update_section(i);
      } else {
        return Error(fmt::format("Unexpected patch line '{}'.", line));
      }
      if (!next) return Error(std::move(next.error()));
      i = *next;
    }
    if (operations_.empty()) return Error("Patch must contain at least one file operation.");
    // Moves the list out, so a Parser is good for one run.
    return std::move(operations_);
  }

 private:
  std::expected<std::string, std::string> header_path(std::string_view rest) {
    // Tool arguments are JSON text; anything else is read lossily rather than
    // trimmed inside a broken sequence.
    std::string text = check_utf8(rest) ? std::string(rest) : decode_utf8_lossy(rest);
    std::string path(trim_unicode_whitespace(text));
    if (path.empty()) return Error("Patch file paths cannot be empty.");
    // The key folds ASCII case and slash direction, so "Dir/A.txt" and "dir\a.txt" clash. The path
    // itself is returned as written, apart from trimming.
    std::string key = ascii_lower(path);
    std::ranges::replace(key, '/', '\\');
    // The set is shared by all sections, so a patch cannot update a file twice, nor move one onto
    // a path it names elsewhere.
    if (!keys_.insert(std::move(key)).second) {
      return Error(fmt::format("Patch path '{}' is referenced more than once.", path));
    }
    return path;
  }

  std::expected<std::size_t, std::string> add_section(std::size_t i) {
    auto path = header_path(std::string_view(lines_[i]).substr(kAddHeader.size()));
    if (!path) return Error(std::move(path.error()));
    AddFile add{.path = std::move(*path), .contents = {}};
    ++i;
    // No '+' lines at all is allowed and gives an empty file. A header text meant as content
    // survives because its '+' keeps it from being read as a header.
    for (; i < last_ && !ends_section(lines_[i]); ++i) {
      if (!lines_[i].starts_with('+')) {
        return Error(fmt::format("Add File '{}' contains a line without a '+' prefix.", add.path));
      }
      // Appends from index 1, dropping the '+': "+foo" adds "foo" and a lone "+" adds a blank
      // line. Each line gets its break back, so contents that are not empty end in one.
      add.contents.append(lines_[i], 1);
      add.contents += '\n';
    }
    operations_.emplace_back(std::move(add));
    return i;
  }

  std::expected<std::size_t, std::string> delete_section(std::size_t i) {
    auto path = header_path(std::string_view(lines_[i]).substr(kDeleteHeader.size()));
    if (!path) return Error(std::move(path.error()));
    // i is below last_, so i + 1 is at most the end marker and the access stays in range.
    if (i + 1 != last_ && !ends_section(lines_[i + 1])) {
      return Error(fmt::format("Delete File '{}' must not have a body.", *path));
    }
    operations_.emplace_back(DeleteFile{.path = std::move(*path)});
    return i + 1;
  }

  std::expected<std::size_t, std::string> update_section(std::size_t i) {
    auto path = header_path(std::string_view(lines_[i]).substr(kUpdateHeader.size()));
    if (!path) return Error(std::move(path.error()));
    UpdateFile update{.path = std::move(*path), .hunks = {}, .move_to = {}};
    ++i;
    // The move line counts only directly after the header; inside a hunk its '*' is refused as an
    // invalid prefix.
    if (i != last_ && lines_[i].starts_with(kMoveLine)) {
      auto move_to = header_path(std::string_view(lines_[i]).substr(kMoveLine.size()));
      if (!move_to) return Error(std::move(move_to.error()));
      update.move_to = std::move(*move_to);
      ++i;
    }
    while (i != last_) {
      const std::string& header = lines_[i];
      if (ends_section(header)) break;
      // The loop below consumes the marker that closes a hunk, so one met here has no open hunk to
      // belong to.
      if (header == kEndOfFile) return Error("'*** End of File' must follow an update hunk.");
      if (!header.starts_with("@@")) {
        return Error(fmt::format("Update File '{}' expected a hunk beginning with '@@'.", update.path));
      }
      PatchHunk hunk;
      // "@@ void f()" gives the anchor "void f()"; a bare "@@" leaves it unset.
      std::string anchor(trim_unicode_whitespace(std::string_view(header).substr(2)));
      if (!anchor.empty()) hunk.anchor = std::move(anchor);
      ++i;
      for (; i != last_; ++i) {
        const std::string& line = lines_[i];
        if (line.starts_with("@@") || ends_section(line)) break;
        if (line == kEndOfFile) {
          hunk.end_of_file = true;
          ++i;
          break;
        }
        // A blank context line must be written as a single space. The check also guards front()
        // and substr(1) below.
        if (line.empty()) {
          return Error(fmt::format("Update File '{}' contains an unprefixed empty line.", update.path));
        }
        const std::string rest = line.substr(1);
        switch (line.front()) {
          case ' ':
            // Context goes to both sides: " a", "-b", "+c" gives old lines a, b and new lines a,
            // c.
            hunk.old_lines.push_back(rest);
            hunk.new_lines.push_back(rest);
            break;
          case '-':
            hunk.old_lines.push_back(rest);
            break;
          case '+':
            hunk.new_lines.push_back(rest);
            break;
          default: {
            // The bad prefix can be a character of several bytes, so the message takes its whole
            // UTF-8 sequence, not just the first byte.
            const std::size_t length = scan_utf8(line, 0).length;
            return Error(fmt::format("Update File '{}' contains an invalid hunk prefix '{}'.", update.path,
                                     decode_utf8_lossy(std::string_view(line).substr(0, length))));
          }
        }
      }
      if (hunk.old_lines.empty() && hunk.new_lines.empty()) {
        return Error(fmt::format("Update File '{}' contains an empty hunk.", update.path));
      }
      update.hunks.push_back(std::move(hunk));
    }
    // A move alone is enough, which allows a rename without any change of content.
    if (update.hunks.empty() && !update.move_to) {
      return Error(
          fmt::format("Update File '{}' requires at least one hunk or a Move to destination.", update.path));
    }
    operations_.emplace_back(std::move(update));
    return i;
  }

  std::vector<std::string> lines_;
  std::size_t last_;
  std::vector<PatchOperation> operations_;
  std::unordered_set<std::string> keys_;
};

}  // namespace

const std::string& patch_operation_path(const PatchOperation& operation) {
  return std::visit([](const auto& op) -> const std::string& { return op.path; }, operation);
}

std::expected<std::vector<PatchOperation>, std::string> parse_workspace_patch(std::string_view text) {
  std::vector<std::string> lines = patch_lines(text);
  if (lines.empty() || lines.front() != kBegin) return Error("Patch must start with '*** Begin Patch'.");
  // back() is valid because the check above has already refused an empty list.
  if (lines.back() != kEnd || lines.size() < 2) return Error("Patch must end with '*** End Patch'.");
  return Parser(std::move(lines)).run();
}

std::vector<PatchTouchedPath> patch_touched_paths(const std::vector<PatchOperation>& operations) {
  std::vector<PatchTouchedPath> out;
  for (const PatchOperation& operation : operations) {
    if (const auto* add = std::get_if<AddFile>(&operation)) {
      out.push_back({add->path, FileAccessTier::Write, false});
    } else if (const auto* del = std::get_if<DeleteFile>(&operation)) {
      out.push_back({del->path, FileAccessTier::Delete, true});
    } else {
      const auto& update = std::get<UpdateFile>(operation);
      if (update.move_to) {
        // A move counts as two touched paths: the source goes away and must exist, the target is
        // written and need not.
        out.push_back({update.path, FileAccessTier::Delete, true});
        out.push_back({*update.move_to, FileAccessTier::Write, false});
      } else {
        out.push_back({update.path, FileAccessTier::Write, true});
      }
    }
  }
  return out;
}

}  // namespace morvane::file_access
