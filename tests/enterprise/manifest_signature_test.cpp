/*
 * Covers the path from a signed envelope to an accepted manifest: deriving a key id from a public
 * key, finding that key in the trust list, checking contract, algorithm, encodings and signature,
 * and then comparing the manifest's header with the connection. The envelopes come from Signer,
 * which makes a fresh key pair for each instance, so no key is fixed in the tests. The refusal
 * tables change a valid input and expect an exact error, which makes the order of the checks part
 * of what is tested.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "enterprise/manifest_signature.hpp"
#include "manifest_signer.hpp"
#include "utils/base64.hpp"

namespace morvane::enterprise {
namespace {

using ::testing::StartsWith;

// The header test further down parses this same text and relies on enterprise "e1" and member
// "u1".
constexpr const char* kPayload =
    R"({"manifest_id":"m1","manifest_version":7,"enterprise_id":"e1","member_id":"u1","issued_at":"2026-01-01T00:00:00Z"})";

using testing::Signer;

TEST(ManifestSignature, KeyIdIsDerivedFromTheKeyBytes) {
  // 32 bytes encode to 44 base64 characters, the last one being '='. Taking the first 43 below
  // therefore drops only the padding.
  const std::string zero_key = base64_encode(std::string(32, '\0'));
  // SHA-256 of 32 zero bytes begins 66687aadf862bd77.
  EXPECT_EQ(signing_key_id(zero_key), "ed25519-66687aadf862bd77");
  EXPECT_EQ(signing_key_id(" " + zero_key + "\n"), "ed25519-66687aadf862bd77");
  EXPECT_EQ(signing_key_id(zero_key.substr(0, 43)), "ed25519-66687aadf862bd77");  // unpadded
  // One byte short of a key decodes well but still yields no id, so the length is checked apart
  // from the encoding.
  EXPECT_FALSE(signing_key_id(base64_encode(std::string(31, '\0'))).has_value());
  EXPECT_FALSE(signing_key_id("not a key").has_value());
}

TEST(ManifestSignature, VerifiesASignedPayloadAgainstTheTrustList) {
  const Signer signer;
  const Signer other;
  // The list is split at commas. Blank entries, an entry that is no key, spaces and line ends
  // around entries, and a trusted key of another signer must not stop the search before it reaches
  // the right key.
  const std::string trust = " , junk," + other.key_text() + " ,\n" + signer.key_text() + ",";
  auto envelope = signer.envelope(kPayload);
  envelope.payload += "\n";  // a line end around the text is accepted
  auto manifest = verify_signed_manifest(envelope, trust);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->manifest_id, "m1");
  EXPECT_EQ(manifest->manifest_version, 7U);
}

// Several rows break two things at once, and the expected error names the check that must come
// first. With an unknown key id and algorithm "x", for example, the key is reported and not the
// algorithm.
TEST(ManifestSignature, RefusalsInCheckOrder) {
  const Signer signer;
  const std::string trust = signer.key_text();
  const std::string payload = kPayload;
  using Change = std::function<void(BackendSignedArtifactManifestResponse&)>;
  struct Case {
    Change change;
    std::string error;
  };
  // Key ids are compared exactly, so a trusted id in capitals counts as unknown. The error repeats
  // the id just as it was received.
  std::string upper_id = signer.key_id();
  for (auto& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {[](auto& e) { e = {}; }, kLegacyUnsignedManifest},
      {[](auto& e) { e.contract_version = ""; e.key_id = "x"; }, kLegacyUnsignedManifest},
      {[](auto& e) { e.contract_version = "signed-manifest-v2 "; e.key_id = "x"; },
       "Unsupported enterprise manifest contract 'signed-manifest-v2 '."},
      {[](auto& e) { e.contract_version = "Signed-Manifest-V2"; }, "Unsupported enterprise manifest contract 'Signed-Manifest-V2'."},
      {[&](auto& e) { e.key_id = upper_id; e.algorithm = "x"; },
       "Enterprise manifest signing key '" + upper_id + "' is not trusted by this desktop build."},
      {[&](auto& e) { e.key_id = " " + signer.key_id(); },
       "Enterprise manifest signing key ' " + signer.key_id() + "' is not trusted by this desktop build."},
      {[](auto& e) { e.algorithm = "ed25519"; }, "Unsupported enterprise manifest signature algorithm 'ed25519'."},
      {[](auto& e) { e.payload += "="; }, kPayloadEncodingInvalid},
      {[](auto& e) { e.payload.insert(8, "\n"); }, kPayloadEncodingInvalid},
      {[](auto& e) { e.payload[3] = '+'; }, kPayloadEncodingInvalid},
      {[](auto& e) { e.signature += "=="; }, kSignatureEncodingInvalid},
      {[&](auto& e) { e.signature = base64url_encode_unpadded(signer.sign(payload).substr(0, 63)); },
       kSignatureLengthInvalid},
      {[&](auto& e) { e.signature = base64url_encode_unpadded(signer.sign(payload) + "x"); }, kSignatureLengthInvalid},
      {[&](auto& e) {
         std::string changed = payload;
         changed[1] = ' ';  // still the same JSON, other bytes
         e.payload = base64url_encode_unpadded(changed);
       },
       kSignatureDidNotVerify},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Every row changes its own fresh envelope, so no change carries over into the next case.
    auto envelope = signer.envelope(payload);
    cases[i].change(envelope);
    auto verified = verify_signed_manifest(envelope, trust);
    ASSERT_FALSE(verified.has_value()) << i;
    EXPECT_EQ(verified.error(), cases[i].error) << i;
  }

  // The signature is right here and the content is not, so the error comes from reading the
  // manifest after verification, with the reader's own message behind a prefix.
  auto not_a_manifest = verify_signed_manifest(signer.envelope(R"({"manifest_id":"m"})"), trust);
  ASSERT_FALSE(not_a_manifest.has_value());
  EXPECT_THAT(not_a_manifest.error(), StartsWith("Signed enterprise manifest payload is invalid: missing field"));
}

TEST(ManifestSignature, KeyThatIsNoCurvePointIsRefused) {
  // 32 bytes whose y coordinate has no point on the curve.
  std::string bytes(32, '\xff');
  // Ed25519 keeps y in little-endian order and uses the top bit of the last byte for the sign of
  // x. 0x7f leaves that bit clear.
  bytes[31] = '\x7f';
  const std::string key = base64_encode(bytes);
  // The id is derived from the bad key and the trust list holds that key, so the lookup succeeds.
  // The 64-byte signature also has the right length, which leaves the key itself as the reason for
  // refusal.
  BackendSignedArtifactManifestResponse envelope{kSignedManifestContract, kManifestAlgorithm, *signing_key_id(key),
                                                 base64url_encode_unpadded(kPayload),
                                                 base64url_encode_unpadded(std::string(64, '\x01'))};
  auto verified = verify_signed_manifest(envelope, key);
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error(), kPublicKeyInvalid);
}

TEST(ManifestHeader, ChecksAgainstTheConnection) {
  auto base = parse_manifest_response(kPayload);
  ASSERT_TRUE(base.has_value());
  struct Case {
    std::function<void(BackendArtifactManifestResponse&)> change;
    std::optional<std::string> member;
    std::string error;  // empty: accepted
  };
  // The third row changes both the enterprise and the id and expects the enterprise error, so that
  // check comes first. Without an expected member any name passes, but a blank one is still
  // refused. "u1 " does not match "u1", since the comparison does not trim.
  const std::vector<Case> cases = {
      {[](auto&) {}, "u1", ""},
      {[](auto&) {}, std::nullopt, ""},
      {[](auto& m) { m.enterprise_id = "e2"; m.manifest_id = ""; }, "u1", kManifestEnterpriseMismatch},
      {[](auto& m) { m.manifest_id = "  "; }, "u1", kManifestIdEmpty},
      {[](auto& m) { m.manifest_version = 0; }, "u1", kManifestVersionZero},
      {[](auto& m) { m.member_id = " \t"; }, std::nullopt, kManifestMemberEmpty},
      {[](auto& m) { m.member_id = "u1 "; }, "u1", kManifestMemberMismatch},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A copy, so that base stays valid for the rows that follow.
    auto manifest = *base;
    cases[i].change(manifest);
    auto checked = validate_manifest_header(manifest, "e1", cases[i].member);
    if (cases[i].error.empty()) {
      EXPECT_TRUE(checked.has_value()) << i;
    } else {
      ASSERT_FALSE(checked.has_value()) << i;
      EXPECT_EQ(checked.error(), cases[i].error) << i;
    }
  }
}

}  // namespace
}  // namespace morvane::enterprise
