#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace morvane {

// Accepts a last path component whose extension is "md" or "markdown" in any
// ASCII case; otherwise "Only Markdown workspace files can be edited."
std::expected<void, std::string> require_markdown_extension(const std::filesystem::path& path);

// "Cannot save this file; it may be in use: {system description}".
std::string cannot_save_file_error(std::string_view open_error);

// "This file is being edited: {}" where the braces say whether another
// holder has the lock (would block) or the lock failed otherwise.
std::string file_being_edited_error(std::error_code lock_error);

// Takes an exclusive, non-waiting flock on the whole open file; the lock lasts
// as long as the open file description.
std::expected<void, std::string> try_lock_exclusive(int fd);

// Replaces the whole contents of an open file: seek to the start, write every
// byte, cut the file to that length, flush to disk. The first failing step
// ends it with that step's error.
std::expected<void, std::error_code> rewrite_file_contents(int fd, std::string_view bytes);

}  // namespace morvane
