// Turning what a registry query returns into a DataSet, for the window's grids.
#pragma once

#include "datapacket/DataSet.h"
#include "db/DbConnection.h"

namespace px::desk {

// Reads an open query from its current row to the end: one text field per column, NULL
// kept as null. The query stands at its end afterwards.
DataSet ReadRows(DbQuery& query);

}  // namespace px::desk
