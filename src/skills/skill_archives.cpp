/*
 * Unpacks ZIP archives into folders and packs a skill's folder into a ZIP. Installing works in a
 * staging folder: it is emptied, filled from the archive, searched for a single SKILL.md, freed of
 * a wrapper folder, and its manifest name is matched with the declared one. A failure from
 * unpacking on removes that folder; success leaves it filled for the caller. Publishing runs from
 * the catalogue's manifest through a sorted file list to ZIP bytes and their SHA-256. Both
 * directions share the limits on entry count and total size.
 */
#include "skills/skill_archives.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "documents/archives/archive_writing.hpp"
#include "documents/archives/zip_inspection.hpp"
#include "file_access/portable_path_components.hpp"
#include "skills/skill_texts.hpp"
#include "utils/sha256.hpp"
#include "utils/system_error_text.hpp"
#include "utils/text.hpp"

namespace morvane::skills {
namespace {

namespace fs = std::filesystem;

// Entries up to this size skip the ratio test, since small repetitive files can compress very well
// without expanding to much.
inline constexpr std::uint64_t kRatioExemptBytes = 1'048'576;
inline constexpr std::uint64_t kMaxRatio = 200;

// The texts are formatted at run time, so one with more placeholders than the arguments given here
// throws instead of failing to compile.
std::string labelled(const char* text, std::string_view label) { return fmt::format(fmt::runtime(text), label); }
std::string labelled(const char* text, std::string_view label, std::string_view name) {
  return fmt::format(fmt::runtime(text), label, name);
}

// The stored name as relative components: none when it holds NUL, is
// absolute, names a drive or network share, or climbs above the top.
std::optional<std::vector<std::string>> enclosed_name(std::string_view stored) {
  if (stored.find('\0') != std::string_view::npos) return std::nullopt;
  if (stored.starts_with('/') || stored.starts_with('\\')) return std::nullopt;
  if (stored.size() >= 2 && stored[1] == ':') return std::nullopt;
  std::vector<std::string> parts;
  int depth = 0;
  std::size_t start = 0;
  while (start <= stored.size()) {
    std::size_t end = stored.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = stored.size();
    const std::string_view part = stored.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // ".." lowers the depth but stays in the parts: "a/../b" runs through depths 1, 0, 1 and
    // passes, while "a/../../b" reaches -1 and is refused.
    if (part == "..") {
      if (--depth < 0) return std::nullopt;
    } else {
      ++depth;
    }
    parts.emplace_back(part);
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out.push_back('/');
    out += part;
  }
  return out;
}

// Compares component by component, so "/s/ab" does not count as lying in "/s/a". The path is
// normalised first, which resolves ".." before the comparison; the prefix is taken as given and
// must already be in normal form. An empty component, left by a trailing slash in the prefix, is
// skipped.
bool begins_with(const fs::path& path, const fs::path& prefix) {
  const fs::path normal = path.lexically_normal();
  auto p = normal.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;
    if (p == normal.end() || *p != *q) return false;
  }
  return true;
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(system_error_text(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(system_error_text(errno));
  return data;
}

// Every file or folder directly in `folder`, or the system's text.
std::expected<std::vector<fs::path>, std::string> children(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  if (ec) return std::unexpected(ec.message());
  return out;
}

// Moves the contents of the single wrapper folder up into `staging`. The wrapper must be the only
// entry, so nothing beside it can collide with what moves up. It is renamed first to free its own
// name: with "notes/notes/a.txt", the inner "notes" could not take the place of the outer one
// while that still held it. A failure midway leaves the folder partly moved, and the caller
// discards it.
std::expected<void, std::string> flatten_wrapper(const fs::path& staging, const fs::path& wrapper) {
  auto entries = children(staging);
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (entries->empty()) return std::unexpected(std::string(kArchiveEmpty));
  if (entries->size() != 1 || entries->front() != wrapper) {
    return std::unexpected(std::string(kArchiveWrapperNotAlone));
  }
  const fs::path flattening = staging / ".skill-flattening";
  std::error_code ec;
  fs::rename(wrapper, flattening, ec);
  if (ec) return std::unexpected(ec.message());
  auto inner = children(flattening);
  if (!inner) return std::unexpected(std::move(inner.error()));
  for (const fs::path& entry : *inner) {
    fs::rename(entry, staging / entry.filename(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  fs::remove_all(flattening, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace

// Checks and writes one entry at a time, so a bad fifth entry is found when the first four are
// already on disk; a caller that needs all or nothing must remove the folder itself. `label` only
// names the archive in error texts.
std::expected<void, std::string> extract_archive_safely(std::string_view archive, const fs::path& destination,
                                                        std::string_view label, std::uint64_t expansion_limit) {
  auto zip = documents::ZipInspection::open(archive);
  if (!zip) return std::unexpected(labelled(kArchiveNotZip, label, zip.error()));
  if (zip->size() < 1 || zip->size() > kMaxArchiveFiles) return std::unexpected(labelled(kArchiveEntryCount, label));
  std::set<std::string> keys;
  std::uint64_t total = 0;
  for (std::size_t index = 0; index < zip->size(); ++index) {
    auto entry = zip->entry(index);
    if (!entry) return std::unexpected(std::move(entry.error()));
    auto parts = enclosed_name(entry->name);
    if (!parts) return std::unexpected(labelled(kArchiveUnsafePath, label, entry->name));
    const std::string name = join(*parts);
    if (!name.empty()) {
      if (auto portable = file_access::validate_windows_path_components(label, name); !portable) {
        return std::unexpected(std::move(portable.error()));
      }
    }
    // Compared after separators are unified and ASCII case is folded, so "Docs\A.txt" and
    // "docs/a.txt" count as the same entry. Without this, the later one would overwrite the
    // earlier on a file system that ignores case.
    if (!keys.insert(ascii_lower(name)).second) {
      return std::unexpected(labelled(kArchiveDuplicate, label, entry->name));
    }
    // The top four bits of a Unix mode hold the file type: a link's 0xA1FF masks to 0xA000.
    // Entries without a Unix mode pass this test.
    if (entry->unix_mode && (*entry->unix_mode & 0xF000) == 0xA000) {
      return std::unexpected(labelled(kArchiveSymlink, label));
    }
    // Tested before adding, because a wrapped sum would come out small and slip under the limit
    // below.
    if (entry->declared_size > UINT64_MAX - total) return std::unexpected(labelled(kArchiveSizeOverflow, label));
    total += entry->declared_size;
    if (total > expansion_limit) return std::unexpected(labelled(kArchiveTooLarge, label));
    // Whole-number division: 2,009,999 bytes from 10,000 gives 200 and passes, 2,010,000 gives 201
    // and is refused. The zero test comes first to avoid dividing by it.
    if (entry->declared_size > kRatioExemptBytes &&
        (entry->compressed_size == 0 || entry->declared_size / entry->compressed_size > kMaxRatio)) {
      return std::unexpected(labelled(kArchiveRatio, label));
    }
    const fs::path target = destination / name;
    if (!begins_with(target, destination)) return std::unexpected(labelled(kArchiveOutside, label));
    std::error_code ec;
    // A trailing separator marks a folder. The stored name is asked, since join() has dropped the
    // separator from `name`.
    if (entry->name.ends_with('/') || entry->name.ends_with('\\')) {
      fs::create_directories(target, ec);
      if (ec) return std::unexpected(ec.message());
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    // One byte above the declared size, so that an entry holding more than it declares can show up
    // as a size mismatch below.
    auto data = zip->read(index, entry->declared_size + 1);
    if (!data) return std::unexpected(std::move(data.error()));
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(system_error_text(errno));
    out.write(data->data(), static_cast<std::streamsize>(data->size()));
    out.close();
    if (!out) return std::unexpected(system_error_text(errno));
    if (data->size() != entry->declared_size) {
      return std::unexpected(labelled(kArchiveSizeMismatch, label, entry->name));
    }
  }
  return {};
}

// The caller passes a staging folder under the parent of the skills root; whatever is there is
// deleted. On success the result is the id, and the files remain in staging with SKILL.md at the
// top. Nothing here moves them into the skills root or records them in the database.
std::expected<std::string, std::string> SkillService::install_enterprise_skill(std::string_view id,
                                                                               std::string_view declared_name,
                                                                               std::string_view archive,
                                                                               const fs::path& staging) const {
  if (auto safe = validate_skill_id(id); !safe) return std::unexpected(std::move(safe.error()));
  if (auto canonical = validate_skill_folder_name(declared_name); !canonical) {
    return std::unexpected(std::move(canonical.error()));
  }
  if (!root.has_parent_path()) return std::unexpected(std::string(kNoManagedFilesRoot));
  if (auto inside = resolve_contained_path(root.parent_path(), staging); !inside) {
    return std::unexpected(fmt::format(fmt::runtime(kStagingInvalid), inside.error()));
  }
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link is found too; remove_all then
  // deletes the link and not its target.
  if (fs::exists(fs::symlink_status(staging, ec))) {
    fs::remove_all(staging, ec);
    if (ec) return std::unexpected(ec.message());
  }
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(ec.message());

  // Removes staging and keeps the first error: a failure of the cleanup itself is ignored, so it
  // cannot hide the reason the install failed.
  auto fail = [&](std::string text) -> std::expected<std::string, std::string> {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return std::unexpected(std::move(text));
  };
  if (auto unpacked = extract_archive_safely(archive, staging, kSkillArchiveLabel, kSkillArchiveExpansionLimit);
      !unpacked) {
    return fail(std::move(unpacked.error()));
  }
  std::vector<fs::path> candidates;
  // Looks at the top and one level down. A SKILL.md at the top together with one in a subfolder
  // makes two candidates and is refused; one nested deeper is not seen.
  if (fs::is_regular_file(staging / "SKILL.md", ec)) candidates.push_back(staging / "SKILL.md");
  auto top = children(staging);
  if (!top) return fail(std::move(top.error()));
  for (const fs::path& entry : *top) {
    if (fs::is_directory(entry, ec) && fs::is_regular_file(entry / "SKILL.md", ec)) {
      candidates.push_back(entry / "SKILL.md");
    }
  }
  if (candidates.empty()) return fail(kArchiveNoSkillMd);
  if (candidates.size() > 1) return fail(kArchiveManySkillMd);
  if (candidates.front().parent_path() != staging) {
    if (auto flat = flatten_wrapper(staging, candidates.front().parent_path()); !flat) {
      return fail(std::move(flat.error()));
    }
  }
  auto manifest = read_skill_manifest(id, staging / "SKILL.md");
  if (!manifest) return fail(std::move(manifest.error()));
  if (!*manifest) return fail(kEnterpriseMetadataMissing);
  if (auto canonical = validate_skill_folder_name((*manifest)->name); !canonical) {
    return fail(std::move(canonical.error()));
  }
  // The id is not compared: the name in the manifest must equal the declared name exactly,
  // including case.
  if ((*manifest)->name != declared_name) {
    return fail(fmt::format(fmt::runtime(kEnterpriseNameMismatch), id, (*manifest)->name, declared_name));
  }
  return std::string(id);
}

// Checks that the skill may be edited before looking it up, then packs the files of the folder its
// manifest lies in.
std::expected<SkillArchive, std::string> build_skill_archive(const SkillService& service, std::string_view id) {
  if (auto editable = ensure_skill_editable(service, id); !editable) {
    return std::unexpected(std::move(editable.error()));
  }
  auto manifest = service.require_skill(id);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (auto canonical = validate_skill_folder_name(manifest->name); !canonical) {
    return std::unexpected(std::move(canonical.error()));
  }
  if (!manifest->path.has_parent_path()) return std::unexpected(std::string(kSkillPathNoParent));
  const fs::path folder = manifest->path.parent_path();
  std::error_code ec;
  if (!fs::is_regular_file(folder / "SKILL.md", ec)) return std::unexpected(std::string(kPublishNeedsSkillMd));

  std::vector<std::string> files;
  if (auto collected = collect_archive_files(folder, files); !collected) {
    return std::unexpected(std::move(collected.error()));
  }
  // The unpacker's limits, so that every published archive can be installed.
  if (files.size() > kMaxArchiveFiles) return std::unexpected(labelled(kArchiveEntryCount, kSkillArchiveLabel));
  // Sizes are summed from stat before any content is read, so a folder over the limit is refused
  // without being loaded into memory.
  std::uint64_t total = 0;
  for (const std::string& file : files) {
    struct stat st {};
    if (::stat((folder / file).c_str(), &st) != 0) return std::unexpected(system_error_text(errno));
    total += static_cast<std::uint64_t>(st.st_size);
    if (total > kSkillArchiveExpansionLimit) return std::unexpected(labelled(kArchiveTooLarge, kSkillArchiveLabel));
  }
  // Sorted so that the order of entries, and with it the hash, does not hang on the order in which
  // the folder was listed.
  std::sort(files.begin(), files.end());

  std::vector<documents::ArchiveEntry> entries;
  entries.reserve(files.size());
  for (const std::string& file : files) {
    auto data = read_file(folder / file);
    if (!data) return std::unexpected(std::move(data.error()));
    // Taken before the move: the initialisers below run in order, so data->size() there would be
    // read from a string already moved away.
    const std::uint64_t size = data->size();
    entries.push_back(documents::ArchiveEntry{.path = file, .data = std::move(*data), .size = size, .is_folder = false});
  }
  auto bytes = documents::write_archive(entries, documents::ArchiveFormat::Zip);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  SkillArchive archive{
      .id = manifest->id,
      .name = manifest->name,
      .description = manifest->description,
      .archive = std::move(*bytes),
      .archive_sha256 = {},
  };
  // Hashed from the struct's own copy, as `bytes` has been moved from by now.
  archive.archive_sha256 = sha256_hex(archive.archive);
  return archive;
}

}  // namespace morvane::skills
