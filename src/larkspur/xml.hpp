#pragma once

// XML reading by paths of local names (namespace prefixes carry no weight), shared by the login
// answer and the SOAP fault.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <pugixml.hpp>
#include <tl/expected.hpp>

#include "platform/error.hpp"

namespace larkspur::xml {

// The element name without its namespace prefix.
std::string_view LocalName(const pugi::xml_node& node);

// Parses a UTF-8 document; fails when it is not well-formed or has no root element.
tl::expected<void, platform::Error> Load(pugi::xml_document& doc, std::string_view text);

// The character data (entities decoded) of the first element reached from `root` by the path
// of local names; empty when there is none.
std::string PathText(const pugi::xml_node& root, std::span<const std::string_view> path);
inline std::string PathText(const pugi::xml_node& root,
                            std::initializer_list<std::string_view> path) {
  return PathText(root, std::span<const std::string_view>(path.begin(), path.size()));
}

}  // namespace larkspur::xml
