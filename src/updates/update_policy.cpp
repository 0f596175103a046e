/*
 * Reads a small JSON policy from disk and reduces it to one yes-or-no answer, keeping "not
 * managed" apart from "cannot tell". A missing file or key gives false, while I/O errors,
 * oversized text and wrongly typed values become a message carrying an errno number. The path is
 * chosen separately, so the check itself works on whatever file it is given.
 */
#include "updates/update_policy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "updates/update_texts.hpp"

namespace morvane::updates {

namespace {

// Far more than a policy file ever holds; a larger one is not ours.
constexpr std::size_t kMaxPolicyBytes = 1 << 20;

std::unexpected<std::string> unreadable(int code) {
  return std::unexpected(fmt::format(fmt::runtime(kPolicyUnreadable), static_cast<unsigned>(code)));
}

}  // namespace

std::expected<bool, std::string> update_policy_disabled(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR also means absence: a parent of the path is not a directory, so no policy can exist
    // there.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return unreadable(errno);
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // close() may overwrite errno, so the code from read() is kept first.
      const int code = errno;
      ::close(fd);
      return unreadable(code);
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > kMaxPolicyBytes) {
      ::close(fd);
      return unreadable(EINVAL);
    }
  }
  ::close(fd);
  // With exceptions off, malformed or empty text gives a discarded value, which is no object and
  // so fails the next check.
  const auto policy = nlohmann::json::parse(text, nullptr, false);
  if (!policy.is_object()) return unreadable(EINVAL);
  const auto value = policy.find("DisableAppUpdates");
  if (value == policy.end()) return false;
  // The parser stores non-negative integers as unsigned, so 1 passes while -1, 1.0, true and
  // 4294967296 fail.
  if (!value->is_number_unsigned() || value->get<std::uint64_t>() > UINT32_MAX) return unreadable(EINVAL);
  return value->get<std::uint64_t>() != 0;
}

std::filesystem::path policy_file() {
#ifdef MORVANE_TESTING
  if (const char* file = std::getenv("MORVANE_TEST_POLICY_FILE"); file != nullptr && *file != '\0') return file;
#endif
  return kPolicyFile;
}

}  // namespace morvane::updates
