/*
 * Looks for the work database in the server's own list and, when the name is missing there,
 * creates it and its tables. All statements go over one private connection, whose default database
 * is switched once the new database exists. Failures travel as exceptions to a single catch block,
 * which logs them and turns them into the answer 1.
 */
#include "registry/DatabaseCheck.h"

#include <cctype>
#include <stdexcept>

#include "db/OdbcConnection.h"
#include "db/WorkDatabase.h"
#include "logging/Log.h"

namespace px::desk {

// The runs of blanks and the quoted column names are part of the statements as shipped.
const char* const kCreateFsType =
    "CREATE TABLE FS_TYPE  (\"GUID\" uniqueidentifier NOT NULL,    \"NAME\" varchar(50) NOT "
    "NULL )";
const char* const kCreateFsStructure =
    "CREATE TABLE FS_STRUCTURE  (\"GUID\" uniqueidentifier NOT NULL,    \"NAME\" varchar(300) "
    "NOT NULL )";
const char* const kCreateFsAdress =
    "CREATE TABLE FS_ADRESS  (\"GUID\" uniqueidentifier NOT NULL,   \"URL\" varchar(300) NULL,  "
    " \"WSDL\" varchar(300) NULL,   \"WSDL_SERVICE\" varchar(100) NULL,   \"WSDL_PORT\" "
    "varchar(100) NULL,   \"TYPE_GUID\" uniqueidentifier NOT NULL)";

// Blanks, quotes and semicolons fail here, so an accepted name cannot end or extend the statement
// it is appended to: "db_1" passes, "1db" and "db 1" do not. Bytes above 0x7F are refused before
// the character class calls, so the locale cannot let other letters in.
bool IsPlainDatabaseName(const std::string& name) {
  if (name.empty() || name.size() > 128) return false;
  const auto first = static_cast<unsigned char>(name[0]);
  if (first > 0x7F || (!std::isalpha(first) && name[0] != '_')) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u > 0x7F) return false;
    if (!std::isalnum(u) && c != '_' && c != '@' && c != '$' && c != '#') return false;
  }
  return true;
}

int CheckDatabase(const std::string& udl_path, const std::string& database_name,
                  const ConnectionOpener& opener, Log& log) {
  try {
    // No pool, no slots and no wait: this work object opens a connection of its own through opener
    // instead of borrowing one.
    WorkDatabase work(WorkDatabaseContext{nullptr, 0, std::chrono::milliseconds(0), opener, &log});
    if (work.OpenPrivateConnection(udl_path) != 0)
      throw std::runtime_error("The connection for the database check cannot be opened");
    DbConnection& connection = *work.HeldConnection();
    DbQuery& query = work.Work();

    // Statements run in the login's own default database, not the one the check is about.
    connection.SetDefaultDatabase(std::string());
    query.SetSql("exec sp_databases");
    query.Open();
    bool found = false;
    for (; !query.Eof(); query.Next()) {
      if (query.FieldText("DATABASE_NAME") == database_name) {
        found = true;
        break;
      }
    }
    // The loop may have stopped with rows unread; the result is closed before the same query
    // object gets its next statement.
    query.Close();

    if (!found) {
      // The name is the one piece of SQL text that cannot be bound.
      if (!IsPlainDatabaseName(database_name))
        throw std::runtime_error("The database name \"" + database_name +
                                 "\" is not a plain identifier; it is not created");
      query.SetSql("create database " + database_name);
      query.Execute();
      // The table statements name no database, so without this switch the tables would land in the
      // login's default one.
      connection.SetDefaultDatabase(database_name);
      for (const char* statement : {kCreateFsType, kCreateFsStructure, kCreateFsAdress}) {
        query.SetSql(statement);
        query.Execute();
      }
    }
    log.Note("Sucessfully \"Check DB\"");
    return 0;
  } catch (const std::exception& e) {
    log.Error(e, "PX Setings", "Check DB");
    return 1;
  }
}

int CheckDatabase(const std::string& udl_path, const std::string& database_name,
                  const std::string& odbc_driver, Log& log) {
  return CheckDatabase(udl_path, database_name, OdbcConnectionOpener(odbc_driver), log);
}

}  // namespace px::desk
