#pragma once

// Reads an agent's card text into the part of the card its checks and
// summary look at: a card can be large (skills with descriptions, examples
// and tags), and building the whole tree was most of a start's own cost.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane::a2a {

// The card as nlohmann would parse it (a repeated key keeps its last value),
// less what no check reads: at the top only supportedInterfaces,
// capabilities, name, description, skills, securitySchemes and security.
// An object among the skills becomes the text the summary takes from it, its
// name, else its id, and is left out when neither is a text. A value that is
// not an object is kept whole. Nothing when the text is not JSON.
std::optional<nlohmann::json> read_agent_card(std::string_view text);

}  // namespace morvane::a2a
