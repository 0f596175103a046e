/*
 * Computes the digest of a pinned file and compares digests as hex text. Callers hash first and
 * hand the result to the check together with the digest they were given.
 */
#include "file_access/local_files/local_file_digest.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "file_access/local_files/descriptor_chunks.hpp"
#include "file_access/pinned_open.hpp"
#include "utils/hex.hpp"
#include "utils/sha256.hpp"
#include "utils/text.hpp"

namespace morvane::file_access {

std::expected<std::string, std::string> file_sha256_hex(const PinnedPaths& pins, const std::string& path) {
  auto fd = open_pinned_file_read(pins, path);
  if (!fd) return std::unexpected(fmt::format(fmt::runtime(kCouldNotHash), path, fd.error()));
  Sha256 hash;
  // The callback never fails, so an error in the result comes from reading the descriptor.
  auto read = read_descriptor_chunks(*fd, [&](std::string_view piece) -> std::expected<void, std::string> {
    hash.update(piece);
    return {};
  });
  ::close(*fd);
  if (!read) return std::unexpected(fmt::format(fmt::runtime(kCouldNotHash), path, read.error()));
  return lower_hex(hash.finish());
}

std::expected<void, std::string> check_expected_sha256(const std::string& actual, std::string_view expected) {
  const std::string_view trimmed = trim_unicode_whitespace(expected);
  // A blank digest is an error, not a request to skip the comparison.
  if (trimmed.empty()) return std::unexpected(std::string(kExpectedShaEmpty));
  // Both sides are lowered only for the comparison; the message shows the expected digest in the
  // caller's own case.
  if (ascii_lower(trimmed) != ascii_lower(actual)) {
    return std::unexpected(fmt::format(fmt::runtime(kFileChanged), trimmed, actual));
  }
  return {};
}

}  // namespace morvane::file_access
