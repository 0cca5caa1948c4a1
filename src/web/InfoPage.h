// The information page: every registered structure with its feature server, one row each.
#pragma once

#include <string>

#include "datapacket/DataSet.h"

namespace px {

// The page for the registry's structure table (structure, instance, type, type name, URL).
// Every value is escaped; a URL becomes a link only when it is a web address.
std::string BuildInfoPage(const DataSet& rows);

}  // namespace px
