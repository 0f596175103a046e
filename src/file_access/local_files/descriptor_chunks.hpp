#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace morvane::file_access {

// Reads an open descriptor to its end in 64 KiB pieces, handing each to
// `take`; a failure of `take` ends the read with its text. Read errors are
// the system's texts. Nothing of the file is held beyond one piece.
std::expected<void, std::string> read_descriptor_chunks(
    int fd, const std::function<std::expected<void, std::string>(std::string_view)>& take);

// Reads from the descriptor's position until its end or `max_bytes`,
// whichever comes first; callers ask one byte past a limit to tell a file
// that exceeds it. `expected_bytes` (a size just taken by fstat) sizes the
// buffer once, so a large file is never copied while the buffer grows.
std::expected<std::string, std::string> read_descriptor_prefix(int fd, std::size_t max_bytes,
                                                               std::size_t expected_bytes = 0);

}  // namespace morvane::file_access
