#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "file_access/pinned_paths.hpp"

namespace morvane::file_access {

inline constexpr const char* kParentNotDirectory = "A parent path is not a directory.";
inline constexpr const char* kOutputParentUnpinned = "Output parent must be pinned before creation.";
inline constexpr const char* kOutputNotPinned = "Could not pin new output '{}'; inspect this empty folder: {}";
inline constexpr const char* kFileHasNoParent = "File has no parent.";
inline constexpr const char* kPartialOutputLeft = "{}; could not clean partial output '{}': {}";
inline constexpr const char* kRemovalNeedsPin = "Removal requires an existing pinned path.";
inline constexpr const char* kMoveDestinationExists = "Move destination already exists.";
inline constexpr const char* kMoveNeedsPinnedSource = "Move requires an existing pinned source.";

// Every change below goes through the pinned parent's descriptor, never
// through the path, so a component swapped for a link after authorization is
// never followed.

// Creates the missing folders of `folder` one level at a time inside its
// nearest pinned ancestor and pins each, existing ones as well. `mode` is
// the mode of folders it creates (before the umask).
std::expected<void, std::string> create_pinned_folder(PinnedPaths& pins, std::string_view folder, mode_t mode = 0777);

// Creates one new folder in a pinned parent and pins it with tier delete.
// `mode` is the new folder's mode (before the umask).
std::expected<void, std::string> pin_new_output_folder(PinnedPaths& pins, std::string_view folder, mode_t mode = 0777);

// Writes a new file (created exclusively, never through a link), or, with
// `overwrite`, rewrites a file already pinned, after checking that its name
// still holds the pinned file. The rewrite replaces the file whole, keeping
// its mode; only a file of another owner or in a folder we may not write is
// truncated and rewritten in place.
std::expected<void, std::string> write_new_file_pinned(PinnedPaths& pins, std::string_view path, std::string_view bytes,
                                                       bool create_parents, bool overwrite);

// Writes a file whole or not at all, also under a kill: the bytes go to an
// unnamed file in the pinned parent (a hidden named one where the file system
// has none), which then takes the name. With `replace` it replaces the pinned
// file after checking that the name still holds it; without, it never
// replaces anything. `mode` is the new file's mode (before the umask unless
// `exact_mode`). The pin then holds the new file.
std::expected<void, std::string> write_file_whole_pinned(PinnedPaths& pins, std::string_view path, std::string_view bytes,
                                                         bool replace, mode_t mode = 0666, bool exact_mode = false);

// A new file written whole or not at all, as write_file_whole_pinned without
// replacing, whose bytes `write` produces through the descriptor; the file
// takes its name only once `write` succeeded and the data is on disk.
using PendingFileWriter = std::function<std::expected<void, std::string>(int fd)>;
std::expected<void, std::string> write_new_file_streamed_pinned(PinnedPaths& pins, std::string_view path,
                                                                const PendingFileWriter& write, mode_t mode = 0666);

// Writes one new output file in a pinned parent and removes it again when the
// write fails.
std::expected<void, std::string> cleanup_partial_output(PinnedPaths& pins, std::string_view path,
                                                        std::string_view bytes);

// Removes a pinned file or empty folder by its parent's descriptor after
// checking that the name still holds the pinned object. The pin is dropped
// whatever the outcome.
std::expected<void, std::string> delete_pinned_path(PinnedPaths& pins, std::string_view path);

// Renames a pinned source into the destination's pinned parent without
// replacing anything. The pins below the source are closed first; the
// source's own pin stays under the source key.
std::expected<void, std::string> rename_pinned_path(PinnedPaths& pins, std::string_view source,
                                                    std::string_view destination);

// The parent's pin of a normalized path, or none.
const PathPin* pinned_parent(const PinnedPaths& pins, const std::string& path);

// Whether `name` inside the folder `parent_fd` still holds the pinned object.
std::expected<void, std::string> check_pinned_identity(int parent_fd, const std::string& name, const PathPin& pin);

// Whether every pinned ancestor of `path` still stands under its name, so a
// component renamed away and replaced (by a link or anything else) since it
// was pinned makes the operation fail instead of landing elsewhere.
std::expected<void, std::string> check_pinned_chain(const PinnedPaths& pins, const std::string& path);

}  // namespace morvane::file_access
