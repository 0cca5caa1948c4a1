// The structure list of a registration: an XML document naming one structure per element.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "xml/XmlDocument.h"

namespace px {

// The "name" of every STRUCTURE element under the root of a registration's list, in document
// order; raises when the list is not an XML document, holds more than max_nodes items of
// markup, or names a structure with text XML cannot carry.
std::vector<std::string> ParseStructureNames(const std::string& list,
                                             std::size_t max_nodes = kDefaultMaxXmlNodes);

}  // namespace px
