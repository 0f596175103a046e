/*
 * Checks a file against the detached signature beside it and yields a hash of the signer's public
 * key. Signature and content are both read whole into memory and handed together to the CMS
 * library, whose verdict becomes either that hash or a refusal text. Nothing is kept between
 * calls.
 */
#include "platform/publisher_signature.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "platform/detail/cms_library.hpp"
#include "utils/scoped_fd.hpp"
#include "utils/sha256.hpp"

namespace morvane::platform {
namespace {

constexpr std::size_t kMaxSignatureBytes = 1 << 20;

std::string refusal(const std::filesystem::path& file, std::uint32_t code) {
  return fmt::format(fmt::runtime(kSignatureNotTrusted), file.string(), code);
}

// The whole content of a descriptor from offset 0; false on a read error.
bool read_from_start(int fd, std::string& out, std::size_t cap) {
  char buffer[65536];
  off_t at = 0;
  while (true) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
    // The cap is tested after the append, so exactly `cap` bytes pass and one byte more gives
    // false, the same answer as a read error.
    if (out.size() > cap) return false;
    at += n;
  }
}

}  // namespace

std::expected<PublisherSignature, std::string> verify_publisher_signature(
    int content_fd, const std::filesystem::path& file, const std::optional<std::string>& extra_ca_file) {
  const std::string signature_path = file.string() + kSignatureSuffix;
  const ScopedFd signature_fd(::open(signature_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // Only an absent file counts as unsigned; a symbolic link in its place, which O_NOFOLLOW refuses
  // with ELOOP, gives kTrustNotTrusted.
  if (!signature_fd.valid())
    return std::unexpected(refusal(file, errno == ENOENT ? kTrustNoSignature : kTrustNotTrusted));
  std::string signature;
  if (!read_from_start(signature_fd.get(), signature, kMaxSignatureBytes))
    return std::unexpected(refusal(file, kTrustNotTrusted));
  std::string content;
  if (!read_from_start(content_fd, content, SIZE_MAX / 2)) return std::unexpected(refusal(file, kTrustNotTrusted));

  auto cms = detail::cms_library();
  if (!cms) return std::unexpected(std::move(cms.error()));
  const auto verdict = (*cms)->verify_detached(signature, content, extra_ca_file ? extra_ca_file->c_str() : nullptr);
  // Zero is acceptance; any other code goes into the refusal text.
  if (verdict.refusal != 0) return std::unexpected(refusal(file, verdict.refusal));
  return PublisherSignature{sha256_hex(verdict.signer_spki)};
}

}  // namespace morvane::platform
