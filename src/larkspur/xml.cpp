/*
 * Reads text out of XML whatever namespace prefixes its elements carry: Load fills a document,
 * then PathText walks down from a node, one child level per step, comparing names through
 * LocalName.
 */
#include "larkspur/xml.hpp"

#include "platform/text.hpp"

namespace larkspur {

namespace xml {

// The view points into the node's own name, so it must not outlive the document.
std::string_view LocalName(const pugi::xml_node& node) {
  std::string_view name = node.name();
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

tl::expected<void, platform::Error> Load(pugi::xml_document& doc, std::string_view text) {
  pugi::xml_parse_result result =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!result) {
    return tl::make_unexpected(platform::Error::Decode(
        platform::Sprintf("XML syntax error at offset %v: %v",
                          static_cast<long long>(result.offset), result.description())));
  }
  return {};
}

std::string PathText(const pugi::xml_node& root, std::span<const std::string_view> path) {
  pugi::xml_node node = root;
  for (std::string_view step : path) {
    pugi::xml_node next;
    for (pugi::xml_node child : node.children()) {
      if (child.type() == pugi::node_element && LocalName(child) == step) {
        // The first match is final: if it lacks the next step, a later sibling of the same name is
        // not tried and the result is empty.
        next = child;
        break;
      }
    }
    if (!next) return "";
    node = next;
  }
  // Only the element's own character data counts, not that of nested elements.
  std::string text;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  return text;
}

}  // namespace xml

}  // namespace larkspur
