/*
 * Makes a throwaway Ed25519 key pair and uses it to build the signed envelopes the tests feed to
 * the manifest checks. The constructor has to run first, since it starts libsodium and fills both
 * keys; everything else derives from them. envelope() signs the raw payload bytes and then encodes
 * payload and signature separately, so the signature covers the text itself and not its base64
 * form.
 */
#pragma once

// The organization's manifest signing key, made for a test.

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "enterprise/manifest_signature.hpp"
#include "utils/base64.hpp"

namespace morvane::enterprise::testing {

struct Signer {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};

  Signer() {
    // sodium_init returns 1 when the library is already running, so a second Signer in the same
    // process passes too. Only a negative result is a failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key.data(), secret_key.data());
  }
  // The trust-list form: standard base64.
  std::string key_text() const {
    return base64_encode(std::string_view(reinterpret_cast<const char*>(public_key.data()), public_key.size()));
  }
  std::string key_id() const { return *signing_key_id(key_text()); }
  std::string sign(std::string_view payload) const {
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    // Writes the bare 64 signature bytes without the message. The null pointer skips the length
    // output, which is constant for Ed25519.
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(payload.data()),
                         payload.size(), secret_key.data());
    return std::string(reinterpret_cast<const char*>(signature.data()), signature.size());
  }
  BackendSignedArtifactManifestResponse envelope(std::string_view payload) const {
    // The values are matched to the record by position, so reordering its string fields would
    // still compile but mix them up.
    return {kSignedManifestContract, kManifestAlgorithm, key_id(), base64url_encode_unpadded(payload),
            base64url_encode_unpadded(sign(payload))};
  }
  // The envelope as the service sends it.
  std::string envelope_json(std::string_view payload) const {
    const auto e = envelope(payload);
    return nlohmann::json{{"contract_version", e.contract_version}, {"algorithm", e.algorithm},
                          {"key_id", e.key_id},                     {"payload", e.payload},
                          {"signature", e.signature}}
        .dump();
  }
};

}  // namespace morvane::enterprise::testing
