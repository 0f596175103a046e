/*
 * Holds the checks that installers apply to manifest values before acting on them: the shape of a
 * path, the presence of required text, and the standing of a publisher.
 */
#include "enterprise/install_checks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "enterprise/artifact_download.hpp"
#include "utils/text.hpp"

namespace morvane::enterprise {

std::expected<std::string, std::string> validate_executable_path(std::string_view path) {
  std::string clean(trim_unicode_whitespace(path));
  // Converting separators first lets the later tests look for "/" alone: "\\host\share" becomes
  // "//host/share" and fails the leading slash test.
  std::ranges::replace(clean, '\\', '/');
  auto refuse = [&] { return std::unexpected(fmt::format(fmt::runtime(kExecutablePathNotSafe), path)); };
  const bool drive = clean.size() >= 2 && clean[1] == ':';
  if (clean.empty() || clean.starts_with('/') || drive) return refuse();
  // Each round compares one whole component, so "bin/../x" is refused while "a..b" passes. For the
  // last component slash is npos, which makes substr take the rest.
  for (std::string_view rest = clean;;) {
    const auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return refuse();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return clean;
}

std::expected<std::string, std::string> require_binary_field(const std::optional<std::string>& value,
                                                             std::string_view field,
                                                             const EnterpriseArtifactManifestItem& item) {
  // Absent and blank values both become an empty view and so get the same error.
  const auto trimmed = value ? trim_unicode_whitespace(*value) : std::string_view();
  if (trimmed.empty()) return std::unexpected(fmt::format(fmt::runtime(kBinaryMissingField), item.name, field));
  return std::string(trimmed);
}

bool publisher_policy_allows(std::string_view policy, std::string_view status) {
  return policy == "observe" || status == kPublisherVerified;
}

std::string publisher_status(bool authenticode_signed, const std::optional<std::string>& trusted_signer_spki,
                             const std::vector<std::string>& expected_spki) {
  if (!authenticode_signed) return kPublisherUnsigned;
  // The empty list has to be caught before the search: any_of over nothing is false and would
  // report a mismatch instead.
  if (!trusted_signer_spki || expected_spki.empty()) return kPublisherUntrusted;
  const bool listed = std::ranges::any_of(
      expected_spki, [&](const std::string& spki) { return digest_matches(spki, *trusted_signer_spki); });
  return listed ? kPublisherVerified : kPublisherMismatch;
}

}  // namespace morvane::enterprise
