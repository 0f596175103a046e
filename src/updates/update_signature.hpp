#pragma once

#include <expected>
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

}  // namespace morvane::updates
