/*
 * Supplies the creation statements of the registry's tables, one list per database, each built at
 * its first use and then handed out by reference for the life of the process. An entry pairs an
 * object's name with the statement that creates it.
 */
#include "registry/RegistryTables.h"

namespace px {

const std::vector<SqliteTable>& SqliteRegistryTables() {
  static const std::vector<SqliteTable> tables = {
      {"FS_TYPE", "create table FS_TYPE(GUID string(100) PRIMARY KEY, NAME string(100))"},
      {"FS_STRUCTURE", "create table FS_STRUCTURE(GUID string(100), NAME string(100))"},
      {"FS_ADRESS",
       "create table FS_ADRESS(GUID string(100) PRIMARY KEY, URL string(100), WSDL string(100), "
       "WSDL_SERVICE string(100), WSDL_PORT INTEGER, TYPE_GUID string(100))"},
  };
  return tables;
}

const std::vector<PostgresTable>& PostgresRegistryTables() {
  // The index is an entry of its own and stands after FS_STRUCTURE, because PostgreSQL refuses an
  // index on a table that does not exist yet.
  static const std::vector<PostgresTable> tables = {
      {"fs_type",
       "create table if not exists FS_TYPE(GUID text collate \"C\" PRIMARY KEY, NAME text collate "
       "\"C\")"},
      {"fs_structure",
       "create table if not exists FS_STRUCTURE(GUID text collate \"C\", NAME text collate "
       "\"C\")"},
      {"fs_structure_guid", "create index if not exists FS_STRUCTURE_GUID on FS_STRUCTURE(GUID)"},
      {"fs_adress",
       "create table if not exists FS_ADRESS(GUID text collate \"C\" PRIMARY KEY, URL text "
       "collate \"C\", WSDL text collate \"C\", WSDL_SERVICE text collate \"C\", WSDL_PORT text "
       "collate \"C\", TYPE_GUID text collate \"C\")"},
  };
  return tables;
}

}  // namespace px
