// The pending update descriptor, "pending.json", as a start reads it: the
// record, its channel and version against the running version.

#include <string>

#include "fuzz_input.hpp"
#include "updates/pending_update.hpp"
#include "utils/json/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  const fuzz::FuzzInput input(data, size);
  auto pending = json::from_json_text<updates::Pending>(input.rest());
  if (!pending) {
    fuzz::show("refused: " + pending.error());
    return 0;
  }
  static const SemanticVersion running = *parse_semantic_version("0.2.0");
  auto checked = updates::check_update_channel(*pending, running);
  fuzz::show(checked ? "accepted: " + pending->version : "refused: " + checked.error());
  // What is written back reads as the same record.
  auto again = json::from_json_text<updates::Pending>(json::to_json_text(*pending));
  if (!again || *again != *pending) fuzz::property_violated("a descriptor does not read back as written");
  return 0;
}
