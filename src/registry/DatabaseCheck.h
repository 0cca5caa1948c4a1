// CheckDatabase: the database check run once at pxdesk's start. It makes sure the
// work database exists on the server and, only when it has to create it, creates the three
// registry tables. An existing database is never altered.
#pragma once

#include <string>

#include "db/DbConnection.h"
#include "logging/Log.h"

namespace px::desk {

// The statements that create the registry tables with a new database, in the order run.
extern const char* const kCreateFsType;
extern const char* const kCreateFsStructure;
extern const char* const kCreateFsAdress;

// True for a name that may follow "create database " unquoted: a letter or "_" first, then
// letters, digits, "_", "@", "$" or "#", at most 128 characters.
bool IsPlainDatabaseName(const std::string& name);

// Opens a private connection from the data-link file (its own login) through `opener`,
// looks the database up with "exec sp_databases" (exact match of "DATABASE_NAME", letter
// case included) and creates it with its tables when missing. Answers 0 when the database is
// usable, 1 when the check failed (reported to the log).
int CheckDatabase(const std::string& udl_path, const std::string& database_name,
                  const ConnectionOpener& opener, Log& log);

// The same through the ODBC driver named by the INI key "odbc_driver".
int CheckDatabase(const std::string& udl_path, const std::string& database_name,
                  const std::string& odbc_driver, Log& log);

}  // namespace px::desk
