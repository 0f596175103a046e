#pragma once

// Paths inside a skill folder: containment, the optimistic digest guard, and
// the one walk behind every listing, the fork's copy and the publishing
// archive. The walk follows a link only while it resolves inside the skill
// folder and enters each folder once, so a link to a folder elsewhere (a key
// folder, a parent) is never read, packed or copied, and a loop ends.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::skills {

inline constexpr std::size_t kMaxListedEntries = 500;
inline constexpr std::size_t kMaxArchiveFiles = 4096;

// Fails when `requested` resolves (through links, missing tail components
// appended) outside `allowed`; writes the refusal line to standard error.
std::expected<void, std::string> resolve_contained_path(const std::filesystem::path& allowed,
                                                        const std::filesystem::path& requested);

std::filesystem::path canonical_or_given_path(const std::filesystem::path& path);

// Whether anything is there, a broken link included.
bool path_exists(const std::filesystem::path& path);

std::expected<void, std::string> check_expected_sha256(const std::filesystem::path& file,
                                                       std::string_view expected);

// `path` relative to `root` (whole when not below it), "/" separators,
// invalid UTF-8 replaced.
std::string path_to_slash_string(const std::filesystem::path& root, const std::filesystem::path& path);

// One file or folder of a skill (JSON keys path, kind, sizeBytes, sha256).
struct SkillResourceEntry {
  std::string path;
  std::string kind;  // "file" or "folder"
  std::uint64_t size_bytes = 0;
  std::optional<std::string> sha256;  // none for a folder and for a link that leaves the skill
};

// The skill's files (links inside followed), sorted by byte order, at most 500.
std::expected<std::vector<std::string>, std::string> list_skill_resource_files(
    const std::filesystem::path& skill_folder, const std::filesystem::path& excluded);

// Files and folders, a folder before its contents, at most 500, unsorted.
std::expected<void, std::string> collect_skill_resources(const std::filesystem::path& skill_folder,
                                                         const std::filesystem::path& excluded,
                                                         std::vector<SkillResourceEntry>& out);

std::expected<SkillResourceEntry, std::string> build_skill_resource_entry(const std::filesystem::path& skill_folder,
                                                                          const std::filesystem::path& path);

std::expected<void, std::string> copy_skill_folder(const std::filesystem::path& source,
                                                   const std::filesystem::path& target);

// Files to publish: names beginning with "." left out (files and folders);
// stops once it holds more than kMaxArchiveFiles.
std::expected<void, std::string> collect_archive_files(const std::filesystem::path& root,
                                                       std::vector<std::string>& out);

}  // namespace morvane::skills
