// The structure list of a registration: an XML document naming one structure per element.
#pragma once

#include <string>
#include <vector>

namespace px {

// The "name" of every STRUCTURE element under the root of a registration's list, in document
// order; raises when the list is not an XML document.
std::vector<std::string> ParseStructureNames(const std::string& list);

}  // namespace px
