/*
 * Checks a signed manifest envelope against a comma-separated list of public keys and only then
 * parses its payload. The envelope's key_id merely selects an entry: the id is computed from each
 * listed key, and the signature is checked with the listed key itself. Contract, key, algorithm,
 * encodings and signature are tested in that order, each with its own error text.
 * validate_manifest_header is a separate step that compares a parsed manifest with the expected
 * enterprise and member.
 */
#include "enterprise/manifest_signature.hpp"

#include <sodium.h>

#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "utils/hex.hpp"
#include "utils/sha256.hpp"
#include "utils/text.hpp"

#ifndef MORVANE_ENTERPRISE_MANIFEST_KEYS
#define MORVANE_ENTERPRISE_MANIFEST_KEYS ""
#endif

namespace morvane::enterprise {
namespace {

constexpr std::size_t kKeyIdBytes = 8;

// Strict decoding in one libsodium variant: no characters ignored, unused
// bits zero, the whole text consumed.
std::optional<std::string> decode(std::string_view text, int variant) {
  // Four base64 characters carry three bytes, and the extra 3 covers the rounding down. An
  // unpadded 32-byte key has 43 characters: 43*3/4 is 32, so the buffer gets 35 bytes and is later
  // cut to the 32 written.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, variant) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

std::optional<std::string> decode_key(std::string_view key_text) {
  const auto text = trim_unicode_whitespace(key_text);
  // A key may be listed with or without "=" padding. Both spellings decode to the same 32 bytes
  // and therefore give the same key id.
  auto bytes = decode(text, sodium_base64_VARIANT_ORIGINAL);
  if (!bytes) bytes = decode(text, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  if (!bytes || bytes->size() != crypto_sign_PUBLICKEYBYTES) return std::nullopt;
  return bytes;
}

std::optional<std::string> decode_url_unpadded(std::string_view text) {
  return decode(trim_unicode_whitespace(text), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

std::optional<std::string> signing_key_id(std::string_view key_text) {
  const auto key = decode_key(key_text);
  if (!key) return std::nullopt;
  // The digest is taken over the raw key bytes, not their base64 text; its first 8 bytes become 16
  // hex digits.
  const auto digest = sha256(*key);
  return "ed25519-" + lower_hex(std::span(digest.data(), kKeyIdBytes));
}

std::string manifest_trust_list() {
#ifdef MORVANE_TESTING
  // Compiled in only for testing builds; an unset or empty variable falls through to the built-in
  // list.
  if (const char* keys = std::getenv("MORVANE_TEST_ENTERPRISE_MANIFEST_KEYS"); keys != nullptr && *keys != '\0')
    return keys;
#endif
  return MORVANE_ENTERPRISE_MANIFEST_KEYS;
}

std::expected<BackendArtifactManifestResponse, std::string> verify_signed_manifest(
    const BackendSignedArtifactManifestResponse& envelope, std::string_view trust_list) {
  if (envelope.contract_version.empty()) return failure(kLegacyUnsignedManifest);
  if (envelope.contract_version != kSignedManifestContract)
    return failure(fmt::format(fmt::runtime(kUnsupportedContract), envelope.contract_version));

  std::optional<std::string_view> selected;
  for (std::string_view rest = trust_list; !selected;) {
    const auto comma = rest.find(',');
    const auto entry = trim_unicode_whitespace(rest.substr(0, comma));
    // Blank entries are skipped, and one that does not decode has no id and so matches nothing. In
    // "k1, ,k2" with k2 wanted, the loop passes k1 and the blank, then selects k2.
    if (!entry.empty() && signing_key_id(entry) == envelope.key_id) selected = entry;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!selected) return failure(fmt::format(fmt::runtime(kUntrustedKey), envelope.key_id));
  if (envelope.algorithm != kManifestAlgorithm)
    return failure(fmt::format(fmt::runtime(kUnsupportedAlgorithm), envelope.algorithm));

  const auto payload = decode_url_unpadded(envelope.payload);
  if (!payload) return failure(kPayloadEncodingInvalid);
  const auto signature = decode_url_unpadded(envelope.signature);
  if (!signature) return failure(kSignatureEncodingInvalid);
  // The verify call below takes no signature length and reads a fixed 64 bytes, so a shorter text
  // must be stopped here.
  if (signature->size() != crypto_sign_BYTES) return failure(kSignatureLengthInvalid);

  // Dereferenced without a test because signing_key_id already decoded this same entry when it was
  // selected.
  const auto key = decode_key(*selected);
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key->data());
  // sodium_init returns 1 when the library is already initialised, so only a negative result
  // counts as failure.
  if (sodium_init() < 0 || crypto_core_ed25519_is_valid_point(key_bytes) != 1) return failure(kPublicKeyInvalid);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(payload->data()), payload->size(),
                                  key_bytes) != 0)
    return failure(kSignatureDidNotVerify);

  // Parses the very bytes the signature covered, so no second decoding can give a different text.
  auto manifest = parse_manifest_response(*payload);
  if (!manifest) return failure(fmt::format(fmt::runtime(kSignedPayloadInvalid), manifest.error()));
  return manifest;
}

std::expected<void, std::string> validate_manifest_header(const BackendArtifactManifestResponse& manifest,
                                                          std::string_view enterprise_id,
                                                          const std::optional<std::string>& member_id) {
  if (manifest.enterprise_id != enterprise_id) return failure(kManifestEnterpriseMismatch);
  if (trim_unicode_whitespace(manifest.manifest_id).empty()) return failure(kManifestIdEmpty);
  if (manifest.manifest_version == 0) return failure(kManifestVersionZero);
  if (trim_unicode_whitespace(manifest.member_id).empty()) return failure(kManifestMemberEmpty);
  // Without an expected member, any non-blank id passes. With one, the match is exact: trimming is
  // used only for the blank test.
  if (member_id && manifest.member_id != *member_id) return failure(kManifestMemberMismatch);
  return {};
}

}  // namespace morvane::enterprise
