// A2A agent cards: the reader that takes a card's members from its text
// without building a tree agrees with the same members taken from the
// parsed card.

#include <string>

#include <nlohmann/json.hpp>

#include "a2a/card_reader.hpp"
#include "fuzz_input.hpp"

// Reads the input as an agent card in two ways and reports a violation when they disagree. The
// direct reader goes first, and text it refuses ends the run. Otherwise the text is parsed into a
// tree, agent_card_of takes the same members from it, and the two cards are compared field by
// field.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  const fuzz::FuzzInput input(data, size);
  const std::string_view text = input.rest();
  auto card = a2a::read_agent_card(text);
  if (!card) {
    fuzz::show("refused: not JSON");
    return 0;
  }
  fuzz::show(std::string("read: ") + (card->name ? std::string(*card->name) : "no name") +
             (card->jsonrpc_url ? ", JSON-RPC at " + std::string(*card->jsonrpc_url) : ", no JSON-RPC interface"));
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  // Text can pass the direct reader and still fail the full parse; there is then no tree to
  // compare with.
  if (parsed.is_discarded()) return 0;
  const a2a::AgentCard tree = a2a::agent_card_of(parsed);
  if (card->is_object != tree.is_object || card->has_interfaces != tree.has_interfaces)
    fuzz::property_violated("the card's shape differs from the parsed card's");
  if (card->name != tree.name || card->description != tree.description)
    fuzz::property_violated("name or description differ from the parsed card's");
  if (card->jsonrpc_url != tree.jsonrpc_url) fuzz::property_violated("the JSON-RPC url differs from the parsed card's");
  if (card->capabilities != tree.capabilities || card->skills != tree.skills)
    fuzz::property_violated("capabilities or skills differ from the parsed card's");
  return 0;
}
