#pragma once

// The check of the signed manifest envelope against the desktop's trust list,
// and of the manifest's header against the active connection. Pure functions.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "enterprise/manifest_records.hpp"

namespace morvane::enterprise {

inline constexpr const char* kSignedManifestContract = "signed-manifest-v2";
inline constexpr const char* kManifestAlgorithm = "Ed25519";

inline constexpr const char* kLegacyUnsignedManifest =
    "Enterprise service returned a legacy unsigned artifact manifest. Deploy signed-manifest-v2 before syncing "
    "desktop resources.";
inline constexpr const char* kUnsupportedContract = "Unsupported enterprise manifest contract '{}'.";
inline constexpr const char* kUntrustedKey = "Enterprise manifest signing key '{}' is not trusted by this desktop build.";
inline constexpr const char* kUnsupportedAlgorithm = "Unsupported enterprise manifest signature algorithm '{}'.";
inline constexpr const char* kPayloadEncodingInvalid = "Enterprise manifest payload encoding is invalid.";
inline constexpr const char* kSignatureEncodingInvalid = "Enterprise manifest signature encoding is invalid.";
inline constexpr const char* kSignatureLengthInvalid = "Enterprise manifest signature length is invalid.";
inline constexpr const char* kPublicKeyInvalid = "Enterprise manifest public key is invalid.";
inline constexpr const char* kSignatureDidNotVerify = "Enterprise artifact manifest signature did not verify.";
inline constexpr const char* kSignedPayloadInvalid = "Signed enterprise manifest payload is invalid: {}";

inline constexpr const char* kManifestEnterpriseMismatch =
    "Artifact manifest enterprise id did not match active connection.";
inline constexpr const char* kManifestIdEmpty = "Artifact manifest id cannot be empty.";
inline constexpr const char* kManifestVersionZero = "Artifact manifest version must be greater than zero.";
inline constexpr const char* kManifestMemberEmpty = "Artifact manifest member id cannot be empty.";
inline constexpr const char* kManifestMemberMismatch = "Artifact manifest member id did not match active connection.";

// "ed25519-" and the first 8 bytes of the SHA-256 of the 32 key bytes, in
// lower-case hex; nothing when the text is not a 32-byte standard base64 key.
std::optional<std::string> signing_key_id(std::string_view key_text);

// The trust list this build carries: comma-separated standard base64 keys.
std::string manifest_trust_list();

std::expected<BackendArtifactManifestResponse, std::string> verify_signed_manifest(
    const BackendSignedArtifactManifestResponse& envelope, std::string_view trust_list);

std::expected<void, std::string> validate_manifest_header(const BackendArtifactManifestResponse& manifest,
                                                          std::string_view enterprise_id,
                                                          const std::optional<std::string>& member_id);

}  // namespace morvane::enterprise
