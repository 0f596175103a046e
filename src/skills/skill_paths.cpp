/*
 * Walks skill folders, lists, hashes and copies what they hold, and checks that paths stay inside
 * an allowed folder. One walker, SkillWalk, sits under the listing, copying and archive functions;
 * each hands it a visitor that picks entries by kind and answers whether to go on. Links are
 * followed only while their target lies inside the walked folder, and links that lead out are
 * passed on as OutsideLink. A SkillWalk remembers the folders it has entered, so each call makes
 * its own.
 */
#include "skills/skill_paths.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "skills/skill_texts.hpp"
#include "skills/skill_format.hpp"
#include "utils/sha256.hpp"
#include "utils/system_error_text.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::skills {
namespace {

namespace fs = std::filesystem;

// Compares whole path parts, so "/a/bc" does not count as inside "/a/b", as a plain text
// comparison would have it.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing "/"
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

enum class Kind { File, Folder, OutsideLink };

struct Found {
  fs::path path;
  Kind kind = Kind::File;
};

// What the walk tells its visitor; the visitor answers whether to go on.
using Visitor = std::function<std::expected<bool, std::string>(const Found&)>;

struct WalkRules {
  bool skip_dot_names = false;
  bool prefix_open_errors = false;  // "Failed to list '{}': {}"
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Reads folders with readdir so that the entry types it reports spare a
// stat per plain file: listings run on every turn of a run.
class SkillWalk {
 public:
  // Counts the top folder as entered, so a link back to it is reported but not walked again. A
  // failure here is left for opendir to report.
  SkillWalk(const fs::path& skill_folder, WalkRules rules) : folder_(skill_folder), rules_(rules) {
    struct stat st {};
    if (::stat(skill_folder.c_str(), &st) == 0) entered_.insert({st.st_dev, st.st_ino});
  }

  // Depth first in the system's order; false once the visitor stops.
  std::expected<bool, std::string> walk(const fs::path& folder, const Visitor& visit) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) {
      const std::string reason = system_error_text(errno);
      if (rules_.prefix_open_errors) {
        return std::unexpected(fmt::format(fmt::runtime(kListFailed), folder.string(), reason));
      }
      return std::unexpected(reason);
    }
    for (;;) {
      // readdir returns null both at the end and on failure; only an errno cleared beforehand
      // tells them apart.
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (!entry) {
        if (errno != 0) return std::unexpected(system_error_text(errno));
        return true;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (rules_.skip_dot_names && name.starts_with('.') && validate_utf8(name)) continue;
      const fs::path path = folder / name;
      std::optional<Kind> kind = classify(path, entry->d_type);
      if (!kind) continue;  // a broken link or something that is neither file nor folder
      // A folder is visited before its contents, which lets copy_skill_folder make it before the
      // files inside arrive.
      auto go_on = visit(Found{path, *kind});
      if (!go_on) return go_on;
      if (!*go_on) return false;
      if (*kind == Kind::Folder) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::unexpected(system_error_text(errno));
        // Device and inode identify a folder whatever path led there, so looping links come to an
        // end. With b a link to folder a, both are visited but the contents only under the one met
        // first.
        if (!entered_.insert({st.st_dev, st.st_ino}).second) continue;
        auto deeper = walk(path, visit);
        if (!deeper || !*deeper) return deeper;
      }
    }
  }

 private:
  std::optional<Kind> classify(const fs::path& path, unsigned char type) {
    // The type from readdir settles plain files and folders; only links and DT_UNKNOWN, which some
    // file systems give, need more calls.
    if (type == DT_REG) return Kind::File;
    if (type == DT_DIR) return Kind::Folder;
    struct stat own {};
    if (type == DT_UNKNOWN) {
      if (::lstat(path.c_str(), &own) != 0) return std::nullopt;
      if (S_ISREG(own.st_mode)) return Kind::File;
      if (S_ISDIR(own.st_mode)) return Kind::Folder;
      if (!S_ISLNK(own.st_mode)) return std::nullopt;
    } else if (type != DT_LNK) {
      return std::nullopt;
    }
    std::error_code ec;
    // Fails for a broken link or a loop of links, and the entry is left out.
    const fs::path target = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    // Both sides are canonical. With the folder as given, a skill reached through a link would see
    // its own inner links as outside ones.
    if (!starts_with_components(target, root())) return Kind::OutsideLink;
    struct stat followed {};
    if (::stat(path.c_str(), &followed) != 0) return std::nullopt;
    if (S_ISDIR(followed.st_mode)) return Kind::Folder;
    if (S_ISREG(followed.st_mode)) return Kind::File;
    return std::nullopt;
  }

  // Canonical, made on the first link met.
  const fs::path& root() {
    if (!root_) {
      std::error_code ec;
      root_ = fs::canonical(folder_, ec);
      if (ec) root_ = folder_;
    }
    return *root_;
  }

  fs::path folder_;
  std::optional<fs::path> root_;
  WalkRules rules_;
  // Grows over the object's life, so a second walk with the same object would skip the subfolders
  // of the first.
  std::set<std::pair<dev_t, ino_t>> entered_;
};

// Sizes as the file system reports them: of the target for a followed
// link, of the link itself for one that leaves the skill.
std::expected<SkillResourceEntry, std::string> entry_of(const fs::path& skill_folder, const Found& found) {
  struct stat st {};
  const int got = found.kind == Kind::OutsideLink ? ::lstat(found.path.c_str(), &st) : ::stat(found.path.c_str(), &st);
  if (got != 0) return std::unexpected(system_error_text(errno));
  return SkillResourceEntry{
      .path = path_to_slash_string(skill_folder, found.path),
      .kind = found.kind == Kind::Folder ? "folder" : "file",
      .size_bytes = static_cast<std::uint64_t>(st.st_size),
      .sha256 = std::nullopt,
  };
}

}  // namespace

// Also works for paths that do not exist yet: the nearest existing ancestor is resolved and the
// missing names are put back. With only /s present, /s/new/SKILL.md climbs to /s, and the rebuilt
// path is compared with the root.
std::expected<void, std::string> resolve_contained_path(const fs::path& allowed, const fs::path& requested) {
  // The missing names are appended without being resolved, so a ".." among them would pass the
  // comparison as a plain name.
  for (const auto& part : requested) {
    if (part == "..") return std::unexpected(std::string(kTraversal));
  }
  std::error_code ec;
  const fs::path root = fs::canonical(allowed, ec);
  if (ec) return std::unexpected(fmt::format(fmt::runtime(kResolveAllowedFailed), allowed.string(), ec.message()));

  fs::path trying = requested;
  std::vector<fs::path> tail;
  fs::path resolved;
  for (;;) {
    resolved = fs::canonical(trying, ec);
    if (!ec) break;
    // Only a missing path leads one step up; a refused access or a link loop ends the search.
    if (ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(fmt::format(fmt::runtime(kResolvePathFailed), trying.string(), ec.message()));
    }
    if (trying.filename().empty()) {
      return std::unexpected(fmt::format(fmt::runtime(kNoExistingAncestor), requested.string()));
    }
    // Reached by a relative path whose first part does not exist.
    if (!trying.has_parent_path() || trying.parent_path() == trying) {
      return std::unexpected(fmt::format(fmt::runtime(kNoParentDirectory), requested.string()));
    }
    tail.push_back(trying.filename());
    trying = trying.parent_path();
  }
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) resolved /= *it;
  if (!starts_with_components(resolved, root)) {
    std::fputs((fmt::format(fmt::runtime(kContainmentLine), requested.string(), root.string(), resolved.string()) +
                "\n")
                   .c_str(),
               stderr);
    return std::unexpected(std::string(kOutsideAllowed));
  }
  return {};
}

fs::path canonical_or_given_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  // Looks at the entry itself, so even a broken link counts as taken for allocate_skill_folder.
  return fs::exists(fs::symlink_status(path, ec));
}

std::expected<void, std::string> check_expected_sha256(const fs::path& file, std::string_view expected) {
  const std::string_view trimmed = trim_text(expected);
  if (trimmed.empty()) return std::unexpected(std::string(kEmptyExpectedSha));
  auto actual = file_sha256_hex(file);
  if (!actual) return std::unexpected(std::move(actual.error()));
  // Only the expected side is lowered, so this relies on file_sha256_hex returning lower case.
  if (ascii_lower(trimmed) != *actual) {
    return std::unexpected(fmt::format(fmt::runtime(kFileChanged), trimmed, *actual));
  }
  return {};
}

std::string path_to_slash_string(const fs::path& root, const fs::path& path) {
  std::string text = path.native();
  const std::string& prefix = root.native();
  // The prefix has to end at a part boundary: under /s/a, "/s/a/x" becomes "x" while "/s/ab/x"
  // stays whole.
  if (!prefix.empty() && text.starts_with(prefix) &&
      (text.size() == prefix.size() || text[prefix.size()] == '/' || prefix.back() == '/')) {
    text = text.substr(prefix.size());
    if (text.starts_with('/')) text.erase(0, 1);
  }
  // From here on the text is for showing and matching: bytes that are not UTF-8 and backslashes
  // are replaced, so it may not lead back to the file.
  text = decode_utf8_lossy(text);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::expected<std::vector<std::string>, std::string> list_skill_resource_files(const fs::path& skill_folder,
                                                                              const fs::path& excluded) {
  std::vector<std::string> out;
  SkillWalk walk(skill_folder, {.prefix_open_errors = true});
  auto walked = walk.walk(skill_folder, [&](const Found& found) -> std::expected<bool, std::string> {
    // Compared without resolving either path, so excluded must be built on the same skill_folder
    // as the walk.
    if (found.path == excluded) return true;
    if (found.kind == Kind::File) out.push_back(path_to_slash_string(skill_folder, found.path));
    return out.size() < kMaxListedEntries;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  // Sorted after the walk, so when the entry cap cuts it short, the system's order decides which
  // files are in.
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<void, std::string> collect_skill_resources(const fs::path& skill_folder, const fs::path& excluded,
                                                         std::vector<SkillResourceEntry>& out) {
  SkillWalk walk(skill_folder, {});
  auto walked = walk.walk(skill_folder, [&](const Found& found) -> std::expected<bool, std::string> {
    if (found.path == excluded) return true;
    auto entry = entry_of(skill_folder, found);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // Folders and outside links are listed without a hash; the target of a link that leaves the
    // skill is not read.
    if (found.kind == Kind::File) {
      auto digest = file_sha256_hex(found.path);
      if (!digest) return std::unexpected(std::move(digest.error()));
      entry->sha256 = std::move(*digest);
    }
    out.push_back(std::move(*entry));
    return out.size() < kMaxListedEntries;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return {};
}

std::expected<SkillResourceEntry, std::string> build_skill_resource_entry(const fs::path& skill_folder,
                                                                          const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(system_error_text(errno));
  SkillResourceEntry entry{
      .path = path_to_slash_string(skill_folder, path),
      .kind = S_ISDIR(st.st_mode) ? "folder" : "file",
      .size_bytes = static_cast<std::uint64_t>(st.st_size),
      .sha256 = std::nullopt,
  };
  if (!S_ISDIR(st.st_mode)) {
    auto digest = file_sha256_hex(path);
    if (!digest) return std::unexpected(std::move(digest.error()));
    entry.sha256 = std::move(*digest);
  }
  return entry;
}

std::expected<void, std::string> copy_skill_folder(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(ec.message());
  SkillWalk walk(source, {});
  auto walked = walk.walk(source, [&](const Found& found) -> std::expected<bool, std::string> {
    // Source /s/a and entry /s/a/docs/x.md give docs/x.md under the target.
    const fs::path to = target / fs::path(found.path).lexically_relative(source);
    std::error_code step;
    // Links inside the skill arrive as real folders and files; outside links fit neither branch
    // and are left out.
    if (found.kind == Kind::Folder) {
      fs::create_directories(to, step);
    } else if (found.kind == Kind::File) {
      fs::copy_file(found.path, to, fs::copy_options::overwrite_existing, step);
    }
    if (step) return std::unexpected(step.message());
    return true;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return {};
}

// Collects files only, in the system's order, so empty folders leave no trace in the list.
std::expected<void, std::string> collect_archive_files(const fs::path& root, std::vector<std::string>& out) {
  SkillWalk walk(root, {.skip_dot_names = true});
  auto walked = walk.walk(root, [&](const Found& found) -> std::expected<bool, std::string> {
    if (found.kind == Kind::File) out.push_back(path_to_slash_string(root, found.path));
    // One past the unpacker's entry limit is enough for the caller to refuse.
    return out.size() <= kMaxArchiveFiles;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return {};
}

}  // namespace morvane::skills
