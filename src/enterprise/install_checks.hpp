#pragma once

// The small rules an MCP binary passes while it is installed: the fields it
// needs, a safe executable path inside its archive, and its publisher.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enterprise/manifest_records.hpp"

namespace morvane::enterprise {

inline constexpr const char* kExecutablePathNotSafe = "MCP executable path '{}' is not safe";
inline constexpr const char* kBinaryMissingField = "Enterprise MCP binary '{}' is missing {}";
inline constexpr const char* kPublisherNotApproved =
    "Enterprise MCP binary '{}' requires a verified approved publisher (status: {}).";

inline constexpr const char* kPublisherVerified = "verified";
inline constexpr const char* kPublisherUnsigned = "unsigned";
inline constexpr const char* kPublisherUntrusted = "untrusted";
inline constexpr const char* kPublisherMismatch = "publisher_mismatch";

// Trimmed, "\" turned into "/"; refuses empty, absolute, drive or share
// prefixed paths and any ".." component.
std::expected<std::string, std::string> validate_executable_path(std::string_view path);

// The trimmed value of a field the binary needs.
std::expected<std::string, std::string> require_binary_field(const std::optional<std::string>& value,
                                                             std::string_view field,
                                                             const EnterpriseArtifactManifestItem& item);

// "observe" allows any status; every other policy only "verified".
bool publisher_policy_allows(std::string_view policy, std::string_view status);

// The publisher status of a binary: "unsigned" when the manifest says so;
// "verified" when the signature is trusted and its signer is listed (any
// case); "publisher_mismatch" when trusted and not listed; "untrusted" when
// not trusted or nothing is listed.
std::string publisher_status(bool authenticode_signed, const std::optional<std::string>& trusted_signer_spki,
                             const std::vector<std::string>& expected_spki);

}  // namespace morvane::enterprise
