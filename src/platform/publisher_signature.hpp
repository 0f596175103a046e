#pragma once

// The publisher check of a program about to be run or installed: a detached
// DER CMS signature "{file}.p7s" over the file's exact bytes, trusted through
// the system's certificate authorities, offline. The refusal keeps the
// platform's result codes so that stored verdicts and texts stay comparable.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace morvane::platform {

inline constexpr const char* kSignatureNotTrusted = "Windows did not trust the Authenticode signature for '{}': 0x{:08x}";
inline constexpr const char* kSignatureSuffix = ".p7s";

inline constexpr std::uint32_t kTrustNoSignature = 0x800b0100;
inline constexpr std::uint32_t kTrustBytesDiffer = 0x80096010;
inline constexpr std::uint32_t kTrustUntrustedRoot = 0x800b0109;
inline constexpr std::uint32_t kTrustNotTrusted = 0x800b0004;

struct PublisherSignature {
  std::string signer_spki_sha256;  // SHA-256 of the signer's SubjectPublicKeyInfo, lower-case hex
};

// `content_fd` holds the bytes to check (read from offset 0, its offset left
// alone); `file` names them, its ".p7s" beside it holds the signature.
// `extra_ca_file` adds a PEM authority to the system's (tests).
std::expected<PublisherSignature, std::string> verify_publisher_signature(
    int content_fd, const std::filesystem::path& file, const std::optional<std::string>& extra_ca_file = std::nullopt);

}  // namespace morvane::platform
