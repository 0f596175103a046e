// minisign public keys and signatures of update installers: the first line
// is the public key file in base64, the second the signature file in base64,
// the rest the installer's bytes. Only a signature made with the key over
// these bytes passes; nothing else may.

#include <string>

#include "fuzz_input.hpp"
#include "updates/update_signature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  fuzz::FuzzInput input(data, size);
  const std::string_view key = input.line();
  const std::string_view signature = input.line();
  const std::string_view installer = input.rest();
  auto verified = updates::verify_update_signature(key, signature, installer);
  fuzz::show(verified ? std::string("verified") : "refused: " + verified.error());
  if (!verified || installer.empty()) return 0;
  // One byte changed anywhere in the installer breaks the signature.
  std::string changed(installer);
  changed[changed.size() / 2] ^= 1;
  if (updates::verify_update_signature(key, signature, changed))
    fuzz::property_violated("a changed installer passed its signature");
  return 0;
}
