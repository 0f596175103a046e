/*
 * Loads XML bytes into a pugixml document the caller owns and finds elements and attributes by the
 * part of their name after the colon. The handles the lookups return point into that document, so
 * it must outlive them; when nothing matches they are empty and test false.
 */
#include "documents/detail/office/xml_reading.hpp"

#include "utils/utf8.hpp"

namespace morvane::documents::detail {

std::expected<void, std::string> parse_xml(pugi::xml_document& document, std::string_view bytes,
                                           bool keep_blank_text) {
  if (auto valid = check_utf8(bytes); !valid) return std::unexpected(std::move(valid.error()));
  // With the doctype bit clear, pugixml skips a DOCTYPE instead of adding it to the tree.
  unsigned options = pugi::parse_default & ~pugi::parse_doctype;
  if (keep_blank_text) options |= pugi::parse_ws_pcdata;
  const pugi::xml_parse_result result =
      document.load_buffer(bytes.data(), bytes.size(), options, pugi::encoding_utf8);
  if (!result) return std::unexpected(std::string(result.description()) + " at offset " + std::to_string(result.offset));
  return {};
}

std::string_view local_name(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  const std::size_t colon = name.find(':');
  // "w:p" gives "p" and "p" stays whole; the view borrows the node's own name storage.
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child_named(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && local_name(child) == name) return child;
  }
  return {};
}

pugi::xml_attribute attribute_named(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_attribute attribute = node.first_attribute(); attribute; attribute = attribute.next_attribute()) {
    std::string_view full = attribute.name();
    const std::size_t colon = full.find(':');
    if ((colon == std::string_view::npos ? full : full.substr(colon + 1)) == name) return attribute;
  }
  return {};
}

}  // namespace morvane::documents::detail
