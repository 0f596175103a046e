#pragma once

// Reads an agent's card text into the members its checks and summary look
// at, without building a tree: a card can be large (skills with
// descriptions, examples and tags), and building the tree was most of a
// start's own cost.

#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvane::a2a {

// The card as its checks see it. A member repeated in one object counts with
// its last value, as in a parsed card. Texts are views into what the card
// was read from (its text, or the JSON value it was taken from), which must
// outlive it and stay where it is; a text whose escapes were undone is held
// by the card itself, which is why a card is moved, never copied.
struct AgentCard {
  AgentCard() = default;
  AgentCard(AgentCard&&) = default;
  AgentCard& operator=(AgentCard&&) = default;
  AgentCard(const AgentCard&) = delete;
  AgentCard& operator=(const AgentCard&) = delete;

  // Nothing else is set when the card is not an object.
  bool is_object = false;
  // supportedInterfaces is an array.
  bool has_interfaces = false;
  // The url of its first object whose protocolBinding is "JSONRPC" (ASCII
  // case ignored), protocolVersion "1.0" and url a text.
  std::optional<std::string_view> jsonrpc_url;
  // name and description, when texts.
  std::optional<std::string_view> name;
  std::optional<std::string_view> description;
  // The names of the capabilities whose value is true, an array or an
  // object, sorted by byte value.
  std::vector<std::string_view> capabilities;
  // In card order: each text among the skills, and each object's name, else
  // its id, when that is a text.
  std::vector<std::string_view> skills;
  std::optional<nlohmann::json> security_schemes;
  std::optional<nlohmann::json> security;
  // Texts read with their escapes undone, each where it was put.
  std::forward_list<std::string> held_texts;
};

// Nothing when the text is not JSON.
std::optional<AgentCard> read_agent_card(std::string_view text);

// The same members taken from a parsed card, which the result points into.
AgentCard agent_card_of(const nlohmann::json& card);

}  // namespace morvane::a2a
