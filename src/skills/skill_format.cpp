/*
 * Reads and writes SKILL.md text and holds the rules for names, ids and resource paths. Reading
 * goes from read_skill_manifest through parse_skill_front_matter, which is a line reader for two
 * keys and not a full YAML parser; the whole front matter is also kept as text. Writing goes
 * through render_skill_front_matter and compose_skill_md, and what yaml_quoted escapes there
 * scalar_value has to undo, so the two must change together. The functions share no mutable state.
 */
#include "skills/skill_format.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "skills/skill_texts.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::skills {
namespace {

namespace fs = std::filesystem;

// The lines are views into the text, which has to outlive them. A final newline adds no empty
// line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Takes lines from the first index up to but not including the second, with no newline after the
// last, so a body read as "x\n" comes back as "x".
std::string join_lines(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

std::string_view strip_char(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// A double-quoted scalar read as YAML reads it, so that what the writer
// escaped comes back as entered; other values as they stand.
std::string scalar_value(std::string_view raw) {
  // Only a value with a double quote at both ends is unescaped. Others just lose outer quotes of
  // either kind, so 'abc' gives abc and backslashes stay.
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"')
    return std::string(trim_text(strip_char(strip_char(raw, '"'), '\'')));
  std::string out;
  for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 2 >= raw.size()) {
      out.push_back(raw[i]);
      continue;
    }
    const char next = raw[++i];
    // Any other escaped character stands for itself, which covers the quote and the backslash.
    out.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next);
  }
  return std::string(trim_text(out));
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// Returns a view into the argument, so the caller's string must live as long as the result is
// used.
std::string_view trim_text(std::string_view text) {
  if (!validate_utf8(text)) {
    // Only ASCII white space can be told apart in text that is not UTF-8.
    while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r'))) {
      text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r'))) {
      text.remove_suffix(1);
    }
    return text;
  }
  return trim_unicode_whitespace(text);
}

std::expected<SkillFrontMatter, std::string> parse_skill_front_matter(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text.push_back(raw[i]);
  }
  const auto lines = split_lines(text);
  // The opening line must be the very first one; even a blank line before it is an error.
  if (lines.empty() || trim_text(lines[0]) != "---") return std::unexpected(std::string(kMissingOpening));
  // The first closing line wins, so a later "---" in the body is plain text.
  std::size_t close = 1;
  while (close < lines.size() && trim_text(lines[close]) != "---") ++close;
  if (close == lines.size()) return std::unexpected(std::string(kMissingClosing));

  SkillFrontMatter out;
  out.metadata_yaml = join_lines(lines, 1, close);
  out.body = join_lines(lines, close + 1, lines.size());
  for (std::size_t i = 1; i < close; ++i) {
    const std::string_view line = trim_text(lines[i]);
    if (line.empty() || line.front() == '#') continue;
    // Splits at the first colon, so "description: Use: this" keeps "Use: this" as its value.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim_text(line.substr(0, colon));
    const std::string_view raw_value = trim_text(line.substr(colon + 1));
    std::string value;
    if (raw_value == ">" || raw_value == "|") {
      std::vector<std::string_view> taken;
      while (i + 1 < close) {
        const std::string_view next = lines[i + 1];
        const bool indented = !next.empty() && (next.front() == ' ' || next.front() == '\t');
        // An unindented line with a colon starts the next key and ends the block; blank lines
        // belong to it. After "description: |" the lines "  a", "", "  b" and "name: x" give
        // "a\n\nb".
        if (!next.empty() && !indented && next.find(':') != std::string_view::npos) break;
        taken.push_back(trim_text(next));
        // Moves the outer loop on as well, or the block's lines would be read as keys.
        ++i;
      }
      value = std::string(trim_text(join_lines(taken, 0, taken.size())));
    } else {
      value = scalar_value(raw_value);
    }
    if (key == "name") out.name = std::move(value);
    if (key == "description") out.description = std::move(value);
  }
  return out;
}

namespace {

// Listed under the name its head gives, else its id, with the size error.
std::optional<SkillManifest> oversized_manifest(std::string_view id, const fs::path& skill_md, std::string_view head) {
  SkillManifest manifest{.id = std::string(id), .name = std::string(id), .description = kSkillMdTooLarge, .path = skill_md};
  // The head may be cut before the closing "---"; parsing then fails, and the id and the size text
  // set above remain.
  if (auto front = parse_skill_front_matter(head)) {
    if (front->name && !trim_text(*front->name).empty()) manifest.name = std::string(trim_text(*front->name));
    if (front->description && !trim_text(*front->description).empty())
      manifest.description = std::string(trim_text(*front->description));
  }
  manifest.diagnostics.emplace_back(kSkillMdTooLarge);
  manifest.blocked = kSkillMdTooLarge;
  return manifest;
}

// At most `limit` bytes of the stream, grown as they come: every turn lists
// every skill, and a buffer of the limit's size zeroed per file would cost
// far more than reading a file of a few KiB.
std::string read_head(std::istream& in, std::size_t limit) {
  std::string content;
  std::array<char, 16 * 1024> chunk;
  while (content.size() < limit) {
    // With a limit of 1,048,577 bytes, 64 full chunks of 16,384 leave one byte for the last read.
    const std::size_t want = std::min(chunk.size(), limit - content.size());
    in.read(chunk.data(), static_cast<std::streamsize>(want));
    // Appended before the stream is tested, as the last short read sets the fail state but still
    // brings bytes.
    content.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    if (!in) break;
  }
  return content;
}

}  // namespace

// Given text skips the file read and with it the size and UTF-8 checks; save_skill checks the size
// itself. The path then serves only for messages, the manifest and the folder comparison.
std::expected<std::optional<SkillManifest>, std::string> read_skill_manifest(std::string_view id,
                                                                             const fs::path& skill_md,
                                                                             std::optional<std::string_view> given) {
  std::string content;
  bool too_large = false;
  if (given) {
    content = std::string(*given);
  } else {
    std::ifstream in(skill_md, std::ios::binary);
    if (!in) {
      return std::unexpected(fmt::format(fmt::runtime(kReadFailed), skill_md.string(), std::strerror(errno)));
    }
    // One byte past the limit tells a file that is too large; only its head
    // is kept, for the name and description it is listed under.
    content = read_head(in, kMaxSkillMdBytes + 1);
    // Reaching the end sets eof and fail but not bad, so this catches real read errors alone.
    if (in.bad()) {
      return std::unexpected(fmt::format(fmt::runtime(kReadFailed), skill_md.string(), std::strerror(errno)));
    }
    // A file of exactly 1,048,576 bytes still passes; the extra byte has to have arrived.
    too_large = content.size() > kMaxSkillMdBytes;
    if (too_large) {
      content.resize(kMaxSkillMdBytes);
      // A character cut at the limit is dropped (at most three bytes).
      for (int cut = 0; cut < 3 && !content.empty() && !validate_utf8(content); ++cut) content.pop_back();
    }
    if (auto valid = check_utf8(content); !valid) {
      return std::unexpected(fmt::format(fmt::runtime(kReadFailed), skill_md.string(), valid.error()));
    }
  }
  if (too_large) return oversized_manifest(id, skill_md, content);
  auto front = parse_skill_front_matter(content);
  if (!front) return std::unexpected(fmt::format(fmt::runtime(kParseFailed), skill_md.string(), front.error()));
  const std::string_view name = front->name ? trim_text(*front->name) : std::string_view();
  const std::string_view description = front->description ? trim_text(*front->description) : std::string_view();
  if (name.empty() || description.empty()) return std::optional<SkillManifest>();

  SkillManifest manifest{
      .id = std::string(id),
      .name = std::string(name),
      .description = std::string(description),
      .body = std::move(front->body),
      .metadata_yaml = std::move(front->metadata_yaml),
      .content = {},
      .path = skill_md,
      .diagnostics = {},
  };
  if (count_scalars(manifest.name) > 64) manifest.diagnostics.emplace_back(kNameTooLongDiagnostic);
  const fs::path folder = skill_md.parent_path();
  const std::string folder_name = folder.filename().string();
  // The folder is compared with the name itself, not its slug, so "My Skill" in my-skill gets the
  // diagnostic.
  if (skill_md.has_parent_path() && !folder_name.empty() && validate_utf8(folder_name) && folder_name != manifest.name) {
    manifest.diagnostics.push_back(fmt::format(fmt::runtime(kFolderMismatchDiagnostic), manifest.name, folder_name));
  }
  manifest.content = std::move(content);
  return manifest;
}

// The parser reads line by line, so a newline in the value must be escaped, or the rest of it
// would be lost or taken as a key.
std::string yaml_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string render_skill_front_matter(std::string_view name, std::string_view description) {
  return fmt::format("name: {}\ndescription: {}", yaml_quoted(trim_text(name)), yaml_quoted(trim_text(description)));
}

// Leading newlines are dropped and a missing final newline is added: a body of "\n\nHi" ends up as
// "Hi\n".
std::string compose_skill_md(std::string_view front_matter, std::string_view body) {
  while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  const bool ends = !body.empty() && body.back() == '\n';
  return fmt::format("---\n{}\n---\n{}{}", trim_text(front_matter), body, ends ? "" : "\n");
}

std::string slugify_skill_name(std::string_view text) {
  const std::string lowered = unicode_lower(trim_text(text));
  std::string out;
  bool gap = false;
  for (char c : lowered) {
    if (is_ascii_alnum(c)) {
      // The dash is written only when another kept character follows, so the ends get none: " Foo
      // & Bar!" gives "foo-bar".
      if (gap && !out.empty()) out.push_back('-');
      gap = false;
      out.push_back(c);
    } else {
      gap = true;
    }
  }
  return out;
}

std::expected<void, std::string> validate_skill_id(std::string_view id) {
  // An id must be its own slug, which refuses capitals, slashes, dots and doubled or outer dashes:
  // "../x" gives "x" and differs.
  if (id.empty() || slugify_skill_name(id) != id) return std::unexpected(std::string(kUnsafeId));
  return {};
}

std::expected<void, std::string> validate_skill_folder_name(std::string_view name) {
  static constexpr std::string_view kReserved[] = {"con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4",
                                                   "com5", "com6", "com7", "com8", "com9", "lpt1", "lpt2", "lpt3",
                                                   "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  // Stricter than validate_skill_id: at most 64 bytes, and no device name that Windows reserves.
  bool ok = !name.empty() && name.size() <= 64;
  // Characters since the last dash; zero at a dash or at the end means a leading, doubled or
  // trailing dash.
  std::size_t part = 0;
  for (char c : name) {
    if (c == '-') {
      ok = ok && part > 0;
      part = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      ++part;
    } else {
      ok = false;
    }
  }
  ok = ok && part > 0;
  for (auto reserved : kReserved) ok = ok && name != reserved;
  if (!ok) return std::unexpected(fmt::format(fmt::runtime(kNotCanonicalFolderName), name));
  return {};
}

std::expected<std::string, std::string> validate_resource_path(std::string_view given) {
  std::string path(trim_text(given));
  // Done before the checks, so that "a\..\b" is seen as "a/../b" and refused.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  auto unsafe = [&] { return std::unexpected(fmt::format(fmt::runtime(kUnsafeResourcePath), given)); };
  // Drive ("C:") and network ("//host") prefixes come from the other system's
  // path rules: skill folders travel between systems.
  const bool drive = path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
  if (path.empty() || drive || path.starts_with("//")) return unsafe();
  // A NUL would end the path at the system call; other control characters
  // have no place in a file name either.
  if (std::ranges::any_of(path, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return unsafe();
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // Only a whole part counts: "a/../b" is refused, "a..b" passes.
    if (std::string_view(path).substr(start, end - start) == "..") return unsafe();
    start = end + 1;
  }
  return path;
}

std::expected<void, std::string> reject_skill_md_edit(std::string_view relative) {
  if (relative == "SKILL.md") return std::unexpected(std::string(kSkillMdEdit));
  return {};
}

}  // namespace morvane::skills
