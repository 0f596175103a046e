/*
 * Hashes the whole file at "path" and lets the call pass only when the result equals
 * "expectedSha256"; missing arguments, an unreadable file or a different digest come back as error
 * text.
 */
#include "orchestrator/executors/office_source_checksum.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "tools/tool_arguments.hpp"
#include "utils/sha256.hpp"
#include "utils/system_error_text.hpp"
#include "utils/text.hpp"

namespace morvane::orchestrator {

std::expected<void, std::string> verify_office_source_checksum(const nlohmann::json& arguments) {
  const auto path = tools::string_argument(arguments, "path");
  if (!path) return std::unexpected(std::string(office_path_required_text));
  const auto expected = tools::string_argument(arguments, "expectedSha256");
  if (!expected) return std::unexpected(std::string(office_sha_required_text));
  // Cleared first because a failed stream open need not set errno; a value left by an earlier call
  // would otherwise be reported. Zero falls back to ENOENT.
  errno = 0;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::unexpected(system_error_text(errno != 0 ? errno : ENOENT));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::unexpected(system_error_text(errno != 0 ? errno : EIO));
  const auto found = sha256_hex(bytes.str());
  // Only the caller's digest is lowercased, so "AB12" can match "ab12".
  if (ascii_lower(*expected) != found) {
    return std::unexpected(fmt::format(fmt::runtime(checksum_mismatch_text), *expected, found));
  }
  return {};
}

}  // namespace morvane::orchestrator
