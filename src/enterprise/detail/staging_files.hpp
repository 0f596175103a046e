#pragma once

// The file steps of staging, promotion and recovery. Nothing here follows a
// link in the entry it acts on: kinds come from lstat, removals go through
// the parent's descriptor and never enter a link, renames never replace.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvane::enterprise::detail {

enum class EntryKind { missing, folder, other };

// What stands at the path itself; an error when lstat fails otherwise.
std::expected<EntryKind, std::string> entry_kind(const std::filesystem::path& path);

// "Failed to {step} '{path}': {system text}".
std::string failed_to(std::string_view step, const std::filesystem::path& path, std::string_view text);

// Removes the entry and, when it is a folder, all it holds; a link is removed
// itself. A missing entry is no failure. The system's text on failure.
std::expected<void, std::string> remove_tree(const std::filesystem::path& path);

// renameat2 with RENAME_NOREPLACE; the errno on failure.
std::expected<void, int> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates the folder and its missing parents (mode 0700 for new ones).
std::expected<void, std::string> create_folders(const std::filesystem::path& path);

// Writes a small file whole, replacing one there, never through a link.
std::expected<void, std::string> write_small_file(const std::filesystem::path& path, std::string_view bytes);

// Reads a small file, never through a link; larger than `cap` is a failure.
std::expected<std::string, std::string> read_small_file(const std::filesystem::path& path, std::size_t cap);

}  // namespace morvane::enterprise::detail
