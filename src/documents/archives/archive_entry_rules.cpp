/*
 * Decides which entry paths and entry lists are acceptable, so that an archive means the same on
 * file systems with and without letter case. validate_archive_entry_path judges one path and
 * returns its normal form. check_archive_entries applies it to each entry, then compares the
 * entries with one another through maps keyed by lower-cased path. The first problem found ends
 * the check with its message.
 */
#include "documents/archives/archive_entry_rules.hpp"

#include <fmt/format.h>

#include <map>
#include <string_view>

#include "file_access/portable_path_components.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::documents {
namespace {

// The slash is absent because it separates components, and the backslash has a check of its own in
// validate_archive_entry_path.
bool forbidden_character(char32_t c) {
  if (is_control_character(c)) return true;
  return c == U'<' || c == U'>' || c == U':' || c == U'"' || c == U'|' || c == U'?' || c == U'*';
}

// Steps through whole UTF-8 scalars, so a byte inside a longer sequence is not mistaken for a
// character. A step that is not a scalar is passed over without a verdict.
bool has_forbidden_character(std::string_view path) {
  for (std::size_t pos = 0; pos < path.size();) {
    const Utf8Step step = scan_utf8(path, pos);
    if (step.kind == Utf8Step::Kind::scalar && forbidden_character(step.scalar)) return true;
    pos += step.length;
  }
  return false;
}

// Keeps empty parts: "a//b" gives "a", "" and "b", and "/a" starts with an empty one. The caller
// refuses absolute paths and doubled slashes through these. The parts are views into the argument
// and must not outlive it.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    parts.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// COM and LPT followed by a superscript one, two or three name devices too.
bool superscript_device(std::string_view component) {
  // Only the part before the first dot counts, so "COM¹.txt" is caught, while "com¹x" is not
  // because the rest has to match exactly.
  const std::string base = ascii_lower(component.substr(0, component.find('.')));
  for (std::string_view prefix : {"com", "lpt"}) {
    if (!base.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(base).substr(3);
    if (rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3") return true;
  }
  return false;
}

}  // namespace

std::expected<std::string, std::string> validate_archive_entry_path(std::string_view path, bool is_folder) {
  while (path.starts_with("./")) path.remove_prefix(2);
  // Taken before the trailing slash is removed, so a refusal still shows it.
  const std::string_view shown = path;
  // Only one slash goes. "a//" becomes "a/", whose last component is empty and is refused below,
  // as is a file path that ends in a slash.
  if (is_folder && !path.empty() && path.ends_with('/')) path.remove_suffix(1);
  // A control character in the name is shown written out, NUL included.
  const auto unsafe = [&] {
    return std::unexpected(fmt::format(fmt::runtime(kUnsafeArchivePath), escape_control_characters(shown)));
  };
  // A bare "./" arrives here empty and is refused. The length test comes before the split, which
  // therefore never handles more than 1024 bytes.
  if (path.empty() || path.size() > kMaxEntryPathBytes) return unsafe();
  const auto components = split_components(path);
  if (components.size() > kMaxEntryPathComponents) return unsafe();
  if (path.find('\\') != std::string_view::npos || has_forbidden_character(path)) return unsafe();
  for (std::string_view component : components) {
    if (component.empty() || component == "." || component == "..") return unsafe();
  }
  // This refusal passes on the message of the Windows check, not the unsafe-path text.
  if (auto portable = file_access::validate_windows_path_components("Archive", path); !portable) {
    return std::unexpected(portable.error());
  }
  for (std::string_view component : components) {
    if (superscript_device(component)) return std::unexpected(std::string(kArchiveReservedName));
  }
  return std::string(path);
}

// Works in two passes. The second splits entry.path as stored, not the normalized copy, so it
// counts on the form described at ArchiveEntry, without a leading "./" or trailing "/".
std::expected<void, std::string> check_archive_entries(const std::vector<ArchiveEntry>& entries) {
  if (entries.size() > kMaxArchiveEntries) return std::unexpected(std::string(kArchiveEntryLimit));
  // Filled completely before the second pass, so a file that clashes with a parent folder is found
  // whichever of the two comes first in the archive.
  std::map<std::string, bool> kinds;  // lower-cased path -> is folder
  std::uint64_t total = 0;
  for (const ArchiveEntry& entry : entries) {
    auto path = validate_archive_entry_path(entry.path, entry.is_folder);
    if (!path) return std::unexpected(std::move(path.error()));
    if (!kinds.emplace(unicode_lower(*path), entry.is_folder).second) {
      return std::unexpected(std::string(kArchiveDuplicatePaths));
    }
    total += entry.size;
    if (total > kMaxExpandedBytes) return std::unexpected(std::string(kArchiveExpandedLimit));
  }
  std::map<std::string, std::string> spellings;  // lower-cased prefix -> prefix as spelled
  for (const ArchiveEntry& entry : entries) {
    const auto components = split_components(entry.path);
    std::string prefix;
    for (std::size_t k = 0; k < components.size(); ++k) {
      if (k > 0) prefix += '/';
      prefix += components[k];
      const std::string key = unicode_lower(prefix);
      const auto [at, inserted] = spellings.emplace(key, prefix);
      // With "Docs/a.txt" followed by "docs/b.txt", the key "docs" already holds "Docs", which
      // differs from "docs", so the list is refused.
      if (!inserted && at->second != prefix) return std::unexpected(std::string(kArchiveCaseCollision));
      // Only prefixes above the entry itself are tested. A file "a" next to "a/b" is caught at the
      // prefix "a"; a parent without an entry of its own is no conflict.
      if (k + 1 < components.size()) {
        const auto kind = kinds.find(key);
        if (kind != kinds.end() && !kind->second) return std::unexpected(std::string(kArchiveParentConflict));
      }
    }
  }
  return {};
}

}  // namespace morvane::documents
