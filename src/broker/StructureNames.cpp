/*
 * Reads the structure names out of a registration's XML list. It either returns the complete list
 * or throws, so a caller never gets part of one.
 */
#include "broker/StructureNames.h"

#include <pugixml.hpp>
#include <stdexcept>

#include "xml/XmlText.h"

namespace px {

std::vector<std::string> ParseStructureNames(const std::string& list, std::size_t max_nodes) {
  // Comes before parsing, so that an oversized list is refused before a tree is built for it.
  CheckXmlNodeCount(list, max_nodes);
  pugi::xml_document doc;
  auto parsed =
      doc.load_buffer(list.data(), list.size(), pugi::parse_default & ~pugi::parse_doctype);
  if (!parsed) {
    throw std::runtime_error(std::string("StructureNames is not a well-formed XML document: ") +
                             parsed.description());
  }
  auto root = doc.document_element();
  if (!root) throw std::runtime_error("StructureNames has no root element");
  std::vector<std::string> names;
  // Direct children of the root only; deeper STRUCTURE elements and other names are passed over.
  for (auto child : root.children("STRUCTURE")) {
    // A missing attribute yields "", and repeated names stay repeated.
    names.emplace_back(child.attribute("name").value());
    CheckReadableText(names.back());
  }
  return names;
}

}  // namespace px
