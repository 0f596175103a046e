/*
 * Lists, reads, writes, deletes and renames the files a skill keeps beside its SKILL.md. The
 * changing calls first ask ensure_skill_editable, then turn the id and the given path into a
 * contained target through resolve_target; text and binary writes meet in
 * write_skill_resource_bytes. Reading makes the same path checks itself, with its own message for
 * SKILL.md. Checks come before the first change to the disk, and failures come back as message
 * strings.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "skills/skill_service.hpp"
#include "skills/skill_texts.hpp"
#include "utils/base64.hpp"
#include "utils/sha256.hpp"
#include "utils/system_error_text.hpp"
#include "utils/utf8.hpp"

namespace morvane::skills {
namespace {

namespace fs = std::filesystem;

// 16 MiB, counted on the decoded bytes; a resource of exactly this size is accepted.
inline constexpr std::uint64_t kMaxResourceBytes = 16'777'216;
// A cheap bound tested before decoding. 16,777,216 bytes take 5,592,406 groups of four characters,
// 22,369,624 in all, which stays below this value. A slightly longer text may pass here and is
// then stopped by the exact limit on the decoded bytes.
inline constexpr std::size_t kMaxResourceBase64 = 22'369'630;
// 512 KiB, for reading as text only; larger resources can still be written and listed.
inline constexpr std::uint64_t kMaxTextBytes = 524'288;

// `path` is `folder` joined with `relative`, links left unresolved, so deleting or renaming acts
// on a link itself and not on what it points to.
struct Target {
  fs::path folder;
  std::string relative;
  fs::path path;
};

// The skill's folder, the checked relative path and the contained target.
std::expected<Target, std::string> resolve_target(const SkillService& service, std::string_view id,
                                                  std::string_view given, bool refuse_skill_md) {
  auto folder = service.require_local_skill(id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto relative = validate_resource_path(given);
  if (!relative) return std::unexpected(std::move(relative.error()));
  if (refuse_skill_md) {
    if (auto guard = reject_skill_md_edit(*relative); !guard) return std::unexpected(std::move(guard.error()));
  }
  // Joining an absolute path would replace the folder altogether, so the relative form is
  // validated first. The containment check then covers what the text cannot show: a link along the
  // way that leads out of the skill.
  fs::path path = *folder / *relative;
  if (auto inside = resolve_contained_path(*folder, path); !inside) return std::unexpected(std::move(inside.error()));
  return Target{std::move(*folder), std::move(*relative), std::move(path)};
}

// The common end of both write forms; callers must have checked that the skill is editable.
std::expected<SkillResourceEntry, std::string> write_skill_resource_bytes(const SkillService& service,
                                                                          std::string_view id,
                                                                          std::string_view path,
                                                                          std::string_view bytes,
                                                                          const std::optional<std::string>& expected,
                                                                          bool create_parents) {
  if (bytes.size() > kMaxResourceBytes) return std::unexpected(std::string(kResourceTooLarge));
  auto target = resolve_target(service, id, path, true);
  if (!target) return std::unexpected(std::move(target.error()));
  // A broken link counts as existing, so it goes to the digest check and is not taken for a new
  // file.
  if (path_exists(target->path)) {
    // A folder has no content hash to name: say what it is.
    std::error_code kind;
    if (fs::is_directory(fs::symlink_status(target->path, kind))) return std::unexpected(std::string(kResourceNotFile));
    // An omitted digest is passed on as an empty one, so replacing a file goes through the guard
    // either way.
    if (auto same = check_expected_sha256(target->path, expected.value_or("")); !same) {
      return std::unexpected(std::move(same.error()));
    }
  } else if (expected) {
    // A digest says the caller means to replace a known file; with nothing there, the write would
    // silently become a create.
    return std::unexpected(std::string(kShaOnCreate));
  }
  const fs::path parent = target->path.parent_path();
  std::error_code ec;
  if (create_parents) {
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(ec.message());
  } else if (!fs::exists(parent, ec)) {
    return std::unexpected(std::string(kParentMissing));
  }
  // Opening with trunc empties an existing file at once, so the size, digest and parent checks
  // have to be finished by now.
  std::ofstream out(target->path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(system_error_text(errno));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a late failure such as a full disk shows in the stream state
  // tested next; left to the destructor it would go unnoticed.
  out.close();
  if (!out) return std::unexpected(system_error_text(errno));
  return build_skill_resource_entry(target->folder, target->path);
}

}  // namespace

std::expected<std::vector<SkillResourceEntry>, std::string> SkillService::list_skill_resources(
    std::string_view id) const {
  auto folder = require_local_skill(id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::vector<SkillResourceEntry> out;
  if (auto walked = collect_skill_resources(*folder, *folder / "SKILL.md", out); !walked) {
    return std::unexpected(std::move(walked.error()));
  }
  // The walk gives no fixed order. Byte order still puts a folder before its contents, but not
  // directly before them: "a", "a.txt", "a/b", since "." sorts below "/".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

std::expected<SkillResourceText, std::string> SkillService::read_skill_resource(std::string_view id,
                                                                              std::string_view path) const {
  auto folder = require_local_skill(id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto relative = validate_resource_path(path);
  if (!relative) return std::unexpected(std::move(relative.error()));
  if (*relative == "SKILL.md") return std::unexpected(std::string(kSkillMdRead));
  const fs::path target = *folder / *relative;
  if (auto inside = resolve_contained_path(*folder, target); !inside) {
    return std::unexpected(std::move(inside.error()));
  }
  struct stat st {};
  // stat follows links, so a link to a file inside the skill reads as that file. Requiring a
  // regular file also keeps the open below from blocking on a pipe.
  if (::stat(target.c_str(), &st) != 0) return std::unexpected(system_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kResourceNotFile));
  // Tested before reading, so an oversized file is never loaded into memory; exactly 524,288 bytes
  // still pass.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxTextBytes) {
    return std::unexpected(std::string(kResourceTooLargeForText));
  }
  std::ifstream in(target, std::ios::binary);
  if (!in) return std::unexpected(std::string(kResourceNotUtf8));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !validate_utf8(content)) return std::unexpected(std::string(kResourceNotUtf8));
  auto digest = file_sha256_hex(target);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return SkillResourceText{.path = *relative, .content = std::move(content), .sha256 = std::move(*digest)};
}

std::expected<SkillResourceEntry, std::string> SkillService::write_skill_resource(
    const SkillResourceWriteInput& input) const {
  if (auto editable = ensure_skill_editable(*this, input.skill_id); !editable) {
    return std::unexpected(std::move(editable.error()));
  }
  return write_skill_resource_bytes(*this, input.skill_id, input.path, input.content, input.expected_sha256,
                                    input.create_parents.value_or(true));
}

std::expected<SkillResourceEntry, std::string> SkillService::write_skill_resource_binary(
    const SkillResourceBinaryWriteInput& input) const {
  if (auto editable = ensure_skill_editable(*this, input.skill_id); !editable) {
    return std::unexpected(std::move(editable.error()));
  }
  if (input.content_base64.size() >= kMaxResourceBase64) return std::unexpected(std::string(kResourceTooLarge));
  auto bytes = base64_decode(input.content_base64);
  // fmt::runtime skips the compile-time format check, so a message that asks for more than this
  // one argument would throw when it is used.
  if (!bytes) return std::unexpected(fmt::format(fmt::runtime(kResourceBase64Invalid), bytes.error()));
  return write_skill_resource_bytes(*this, input.skill_id, input.path, *bytes, input.expected_sha256,
                                    input.create_parents.value_or(true));
}

std::expected<void, std::string> SkillService::delete_skill_resource(const SkillResourceDeleteInput& input) const {
  if (auto editable = ensure_skill_editable(*this, input.skill_id); !editable) return editable;
  auto target = resolve_target(*this, input.skill_id, input.path, true);
  if (!target) return std::unexpected(std::move(target.error()));
  std::error_code ec;
  // The status of the link itself: a link to a folder is not a folder here and gets unlinked,
  // leaving its target alone. A missing path is not a folder either, and unlink then reports the
  // error.
  const bool folder = fs::is_directory(fs::symlink_status(target->path, ec));
  if (folder && input.recursive.value_or(false)) {
    fs::remove_all(target->path, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }
  // rmdir refuses a folder that still has contents, which is what protects them when `recursive`
  // is not set.
  if (folder ? ::rmdir(target->path.c_str()) != 0 : ::unlink(target->path.c_str()) != 0) {
    return std::unexpected(system_error_text(errno));
  }
  return {};
}

std::expected<SkillResourceEntry, std::string> SkillService::rename_skill_resource(
    const SkillResourceRenameInput& input) const {
  if (auto editable = ensure_skill_editable(*this, input.skill_id); !editable) {
    return std::unexpected(std::move(editable.error()));
  }
  auto source = resolve_target(*this, input.skill_id, input.path, true);
  if (!source) return std::unexpected(std::move(source.error()));
  auto destination = resolve_target(*this, input.skill_id, input.new_path, true);
  if (!destination) return std::unexpected(std::move(destination.error()));
  // rename would replace an existing file without a word, so a taken destination is refused first.
  if (path_exists(destination->path)) return std::unexpected(std::string(kDestinationExists));
  // The added "/" limits this to real descendants: "docs" to "docs/old" is refused, "docs" to
  // "docs2" passes. It has to precede the folder creation, which would otherwise make new folders
  // inside the source.
  if (destination->relative.starts_with(source->relative + "/")) return std::unexpected(std::string(kMoveIntoItself));
  std::error_code ec;
  fs::create_directories(destination->path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (::rename(source->path.c_str(), destination->path.c_str()) != 0) {
    return std::unexpected(system_error_text(errno));
  }
  return build_skill_resource_entry(destination->folder, destination->path);
}

}  // namespace morvane::skills
