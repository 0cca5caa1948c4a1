// The database connection and query as pxdesk's registry code sees them. OdbcConnection is the real
// one; tests may put a double in its place where SQL Server itself is needed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace px::desk {

// A statement object bound to one connection. SQL text names its parameters ":NAME"; every
// value travels as text (or NULL) and the server converts it to the column's type.
class DbQuery {
 public:
  virtual ~DbQuery() = default;

  // Replaces the SQL text; closes an open result and forgets the bound values.
  virtual void SetSql(const std::string& sql) = 0;
  virtual const std::string& Sql() const = 0;
  // Prepares the text at the server; the parameter list comes from the text.
  virtual void Prepare() = 0;
  // The names of the ":NAME" parameters, in order of first appearance.
  virtual std::vector<std::string> ParamNames() const = 0;
  // Binds a value to every occurrence of a parameter (name matched without regard to case);
  // std::nullopt binds NULL. Throws for a name the text does not have.
  virtual void SetParam(const std::string& name, std::optional<std::string> value) = 0;

  // Runs a statement that returns rows and stands on the first one (Eof() when none).
  virtual void Open() = 0;
  virtual bool Eof() const = 0;
  virtual void Next() = 0;
  // A field of the current row as text, by column name (any letter case); NULL reads as
  // empty. Throws for an unknown column or when there is no current row.
  virtual std::string FieldText(const std::string& column) const = 0;
  virtual bool FieldIsNull(const std::string& column) const = 0;
  // The column names of the open result, in their order. A query that cannot tell raises.
  virtual std::vector<std::string> FieldNames() const {
    throw std::logic_error("The query cannot list its fields");
  }
  // Runs a statement that returns no rows; the number of rows it touched (-1 unknown).
  virtual std::int64_t Execute() = 0;
  // Ends an open result; the text and its preparation stay.
  virtual void Close() = 0;
};

// An open connection. Queries made from it must be freed before it is.
class DbConnection {
 public:
  virtual ~DbConnection() = default;
  virtual std::unique_ptr<DbQuery> CreateQuery() = 0;
  // Makes `name` the database the following statements run in. An empty name asks for the
  // login's own default; an open ODBC connection cannot drop its catalog, so for it that
  // leaves the current database in place.
  virtual void SetDefaultDatabase(const std::string& name) = 0;
  virtual bool Connected() const = 0;

  // One transaction at a time, serializable, so that a test for a row and the insert that
  // depends on it cannot interleave with another connection's. Until Commit or Rollback the
  // statements of every query of this connection belong to it. A connection that cannot
  // carry one raises.
  virtual void BeginTransaction() { throw std::logic_error("The connection has no transactions"); }
  virtual void Commit() { throw std::logic_error("The connection has no transactions"); }
  // Never raises: it runs on paths that are already failing.
  virtual void Rollback() noexcept {}
};

// What a connection is opened from: the data-link file and, optionally, a default database
// and a login that replaces the file's own (used only when both name and password are set).
struct ConnectionParams {
  std::string udl_path;
  std::string default_database;
  std::string login_name;
  std::string password;
};

// Opens a connection or throws. The pool and check mode's private connection open theirs
// through one of these, so the driver (and, in tests, SQL Server itself) can be chosen.
using ConnectionOpener = std::function<std::unique_ptr<DbConnection>(const ConnectionParams&)>;

}  // namespace px::desk
