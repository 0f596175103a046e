#pragma once

// pugixml with what every package part needs: UTF-8 checked first, no DTD
// (pugixml never loads external entities), element names compared without
// their namespace prefix.

#include <expected>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace morvane::documents::detail {

// The parsed part, or the parser's text ("... at offset N"). Text made only
// of white space is kept when `keep_blank_text` says so.
std::expected<void, std::string> parse_xml(pugi::xml_document& document, std::string_view bytes,
                                           bool keep_blank_text = false);

// The element's name without its prefix.
std::string_view local_name(const pugi::xml_node& node);
// The first child element of that local name.
pugi::xml_node child_named(const pugi::xml_node& node, std::string_view name);
// The attribute of that local name, whatever its prefix.
pugi::xml_attribute attribute_named(const pugi::xml_node& node, std::string_view name);

}  // namespace morvane::documents::detail
