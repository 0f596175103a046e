/*
 * Decides whether an installer digest was signed with a given Ed25519 key, taking key and
 * signature from minisign texts. One shared reader undoes the outer base64, splits the lines and
 * checks the size and algorithm of the second; two parsers then cut that line's bytes into their
 * fields. The check compares key ids first, then verifies the signature over the digest, then the
 * one over signature and trusted comment. Installer bytes enter only through the hasher, which
 * takes any number of updates and then one finish.
 */
#include "updates/update_signature.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

#include "updates/update_texts.hpp"
#include "utils/base64.hpp"
#include "utils/utf8.hpp"

namespace morvane::updates {

namespace {

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  // True for algorithm "ED", where the signature covers the BLAKE2b digest; false for "Ed", where
  // it covers the file itself.
  bool prehashed = false;
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  // The text after the prefix, without its line ending, because the global signature covers
  // exactly these bytes.
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

// One base64 line of the file, of exactly `size` bytes.
std::expected<std::string, std::string> decode_line(std::string_view line, std::size_t size) {
  auto bytes = base64_decode(line);
  // Undecodable text and a wrong length share one message; the exact length is what lets callers
  // copy at fixed offsets.
  if (!bytes || bytes->size() != size) return failure(kMinisignBadEncoding);
  return std::move(*bytes);
}

// A key or signature file given as base64 text: its lines, and its second
// line decoded to exactly `size` bytes of the Ed25519 algorithm.
struct MinisignFile {
  std::vector<std::string> lines;
  std::string data;
};

std::expected<MinisignFile, std::string> read_minisign_file(std::string_view base64_text, std::size_t min_lines,
                                                            std::size_t size) {
  auto text = base64_decode(base64_text);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto valid = check_utf8(*text); !valid) return std::unexpected(std::move(valid.error()));
  MinisignFile file;
  std::string_view rest = *text;
  // A final newline adds no empty line: "a\nb\n" and "a\nb" both give two lines.
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    file.lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // Callers ask for at least 2 lines, so this check also guards the access to lines[1] below.
  if (file.lines.size() < min_lines) return failure(kMinisignBadEncoding);
  auto data = decode_line(file.lines[1], size);
  if (!data) return std::unexpected(std::move(data.error()));
  // Both kinds pass here; the older "Ed" is refused later, with its own message, once the key ids
  // have matched.
  if ((*data)[0] != 'E' || ((*data)[1] != 'd' && (*data)[1] != 'D')) return failure(kMinisignUnsupported);
  file.data = std::move(*data);
  return file;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_text) {
  // Algorithm, key id and key: 2 + 8 + 32 = 42 bytes, with the key starting at offset 10.
  auto file = read_minisign_file(base64_text, 2, 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES);
  if (!file) return std::unexpected(std::move(file.error()));
  PublicKey key;
  std::memcpy(key.key_id.data(), file->data.data() + 2, kKeyIdBytes);
  std::memcpy(key.key.data(), file->data.data() + 2 + kKeyIdBytes, key.key.size());
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view base64_text) {
  // Algorithm, key id and signature: 2 + 8 + 64 = 74 bytes. Four lines are required because
  // lines[2] and lines[3] are read below.
  auto file = read_minisign_file(base64_text, 4, 2 + kKeyIdBytes + crypto_sign_BYTES);
  if (!file) return std::unexpected(std::move(file.error()));
  Signature signature;
  signature.prehashed = file->data[1] == 'D';
  std::memcpy(signature.key_id.data(), file->data.data() + 2, kKeyIdBytes);
  std::memcpy(signature.signature.data(), file->data.data() + 2 + kKeyIdBytes, crypto_sign_BYTES);
  const std::string& trusted = file->lines[2];
  if (!trusted.starts_with(kTrustedPrefix)) return failure(kMinisignBadEncoding);
  signature.trusted_comment = trusted.substr(kTrustedPrefix.size());
  auto global = decode_line(file->lines[3], crypto_sign_BYTES);
  if (!global) return std::unexpected(std::move(global.error()));
  std::memcpy(signature.global_signature.data(), global->data(), crypto_sign_BYTES);
  return signature;
}

}  // namespace

struct InstallerHasher::State {
  crypto_generichash_state state;
};

InstallerHasher::InstallerHasher() : state_(std::make_unique<State>()) {
  // libsodium is ready before any hashing; its failure shows as a failed check.
  (void)sodium_init();
  // A null key of length 0 selects unkeyed hashing. The 64-byte output length is part of the hash
  // parameters, so it must equal the size finish() asks for.
  crypto_generichash_init(&state_->state, nullptr, 0, crypto_generichash_BYTES_MAX);
}
// Defaulted here, where State is complete, since unique_ptr needs the full type to delete it.
InstallerHasher::~InstallerHasher() = default;
// The source is left without a state, so it may only be destroyed or assigned to afterwards.
InstallerHasher::InstallerHasher(InstallerHasher&&) noexcept = default;
InstallerHasher& InstallerHasher::operator=(InstallerHasher&&) noexcept = default;

void InstallerHasher::update(std::string_view piece) {
  crypto_generichash_update(&state_->state, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

// Finalizing consumes the running state, so this comes last and once; no update may follow.
InstallerDigest InstallerHasher::finish() {
  InstallerDigest digest{};
  crypto_generichash_final(&state_->state, digest.data(), digest.size());
  return digest;
}

std::expected<void, std::string> verify_update_signature(std::string_view public_key_base64,
                                                         std::string_view signature_base64,
                                                         std::string_view installer) {
  InstallerHasher hasher;
  hasher.update(installer);
  return verify_update_signature(public_key_base64, signature_base64, hasher.finish());
}

std::expected<void, std::string> verify_update_signature(std::string_view public_key_base64,
                                                         std::string_view signature_base64,
                                                         const InstallerDigest& digest) {
  // A repeated call returns 1, not an error, so only negative results count as failure.
  if (sodium_init() < 0) return failure(kMinisignFailed);
  auto key = parse_public_key(public_key_base64);
  if (!key) return std::unexpected(std::move(key.error()));
  auto signature = parse_signature(signature_base64);
  if (!signature) return std::unexpected(std::move(signature.error()));
  // The id is just a label that picks a clearer message for a wrong key; a match proves nothing
  // until the signatures verify.
  if (signature->key_id != key->key_id) return failure(kMinisignOtherKey);
  // Only a digest is at hand, and a legacy signature covers the whole file, so it could not be
  // checked here.
  if (!signature->prehashed) return failure(kMinisignLegacy);
  if (crypto_sign_verify_detached(signature->signature.data(), digest.data(), digest.size(), key->key.data()) != 0) {
    return failure(kMinisignFailed);
  }
  // The raw 64 signature bytes and the comment are joined without a separator: a 20-byte comment
  // gives an 84-byte message. This ties the comment to this one signature.
  std::string global_message(reinterpret_cast<const char*>(signature->signature.data()), crypto_sign_BYTES);
  global_message += signature->trusted_comment;
  if (crypto_sign_verify_detached(signature->global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key->key.data()) != 0) {
    return failure(kMinisignFailed);
  }
  return {};
}

}  // namespace morvane::updates
