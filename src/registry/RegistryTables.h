// The registry's three tables, FS_TYPE, FS_STRUCTURE and FS_ADRESS, as each database that
// holds them creates them when they are missing.
#pragma once

#include <vector>

#include "db/SqliteDatabase.h"

namespace px {

// pxserver's SQLite file: exactly these statements (the declared type "string(n)" is what
// the data packet describes the columns by).
const std::vector<SqliteTable>& SqliteRegistryTables();

// The same tables in a PostgreSQL database shared by several brokers. Every column is text
// compared byte by byte (collation "C"), as SQLite compares: the same order of names and the
// same lookups. FS_STRUCTURE has an index on GUID, which each removal and each change
// notification reads by; the statements create nothing that exists already.
struct PostgresTable {
  const char* name;       // lower case, as PostgreSQL folds unquoted names
  const char* statement;  // its creation, "create table if not exists ..."
};
const std::vector<PostgresTable>& PostgresRegistryTables();

}  // namespace px
