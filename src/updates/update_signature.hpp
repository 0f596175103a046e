#pragma once

#include <array>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace morvane::updates {

// Checks the installer bytes against a minisign signature made with the
// release key. Both texts are base64 of a minisign file: the public key file
// (comment line, key line) and the signature file (comment line, signature
// line, "trusted comment: " line, global signature line). Only the pre-hashed
// (BLAKE2b-512) kind is accepted; the trusted comment is covered by the
// global signature.
std::expected<void, std::string> verify_update_signature(std::string_view public_key_base64,
                                                         std::string_view signature_base64,
                                                         std::string_view installer);

// The BLAKE2b-512 digest the signature covers, of an installer taken in
// pieces, so that it never has to be held whole.
using InstallerDigest = std::array<unsigned char, 64>;
class InstallerHasher {
 public:
  InstallerHasher();
  ~InstallerHasher();
  InstallerHasher(InstallerHasher&&) noexcept;
  InstallerHasher& operator=(InstallerHasher&&) noexcept;
  void update(std::string_view piece);
  InstallerDigest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The same check with the installer's digest instead of its bytes.
std::expected<void, std::string> verify_update_signature(std::string_view public_key_base64,
                                                         std::string_view signature_base64,
                                                         const InstallerDigest& digest);

}  // namespace morvane::updates
