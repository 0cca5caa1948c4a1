// OdbcConnection, OdbcQuery: the SQL Server client of pxdesk (the real DbConnection and
// DbQuery) on the ODBC API of unixODBC, behind thin RAII classes. Every
// parameter is bound as text (SQL_C_CHAR), so SQL Server converts it to the column's type,
// and every failure becomes an OdbcError carrying the driver's diagnostic records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/DbConnection.h"

namespace px::desk {

class OdbcError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  OdbcError(const std::string& message, std::string sql_state)
      : std::runtime_error(message), sql_state_(std::move(sql_state)) {}
  // The SQLSTATE of the driver's first diagnostic record; empty when there was none.
  const std::string& SqlState() const { return sql_state_; }
  // The statement lost a conflict with another transaction (deadlock victim, serialization
  // failure, or a database file locked by another connection); running it again may succeed.
  bool IsConflict() const;

 private:
  std::string sql_state_;
};

// SQL text with its ":NAME" parameters turned into ODBC's "?" markers. Quoted literals
// ('...'), quoted identifiers ("..." and [...]) and comments are left alone.
struct MarkedSql {
  std::string text;
  std::vector<std::string> markers;  // the parameter name of each "?", in order
};
MarkedSql ReplaceNamedParameters(std::string_view sql);

class OdbcQuery;

class OdbcConnection final : public DbConnection {
 public:
  // Connects with an ODBC connection string; a non-empty `catalog` is made current before
  // connecting. Never prompts.
  OdbcConnection(const std::string& connection_string, const std::string& catalog);
  ~OdbcConnection() override;
  OdbcConnection(const OdbcConnection&) = delete;
  OdbcConnection& operator=(const OdbcConnection&) = delete;

  std::unique_ptr<DbQuery> CreateQuery() override;
  void SetDefaultDatabase(const std::string& name) override;
  bool Connected() const override;
  // Autocommit off with serializable isolation, SQLEndTran, autocommit back on.
  void BeginTransaction() override;
  void Commit() override;
  void Rollback() noexcept override;

 private:
  friend class OdbcQuery;
  void EndTransaction(short completion);
  std::shared_ptr<void> env_;  // the process's ODBC environment, kept alive while connected
  void* dbc_ = nullptr;        // SQLHDBC
  bool connected_ = false;
  bool in_transaction_ = false;
  unsigned long isolation_before_ = 0;  // restored when the transaction ends; 0 unknown
  // Queries hold a weak reference so that one outliving its connection frees nothing twice.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

class OdbcQuery final : public DbQuery {
 public:
  ~OdbcQuery() override;
  OdbcQuery(const OdbcQuery&) = delete;
  OdbcQuery& operator=(const OdbcQuery&) = delete;

  void SetSql(const std::string& sql) override;
  const std::string& Sql() const override { return sql_; }
  void Prepare() override;
  std::vector<std::string> ParamNames() const override;
  void SetParam(const std::string& name, std::optional<std::string> value) override;
  void Open() override;
  bool Eof() const override { return eof_; }
  void Next() override;
  std::string FieldText(const std::string& column) const override;
  bool FieldIsNull(const std::string& column) const override;
  std::vector<std::string> FieldNames() const override { return columns_; }
  std::int64_t Execute() override;
  void Close() override;

 private:
  friend class OdbcConnection;
  OdbcQuery(void* stmt, std::weak_ptr<int> connection_alive);
  void BindParameters();
  void Run();
  void FetchRow();
  size_t ColumnIndex(const std::string& column) const;

  void* stmt_ = nullptr;  // SQLHSTMT
  std::weak_ptr<int> connection_alive_;
  std::string sql_;
  MarkedSql marked_;
  bool prepared_ = false;
  // Values by parameter name (as first written); the bound copies must outlive the call.
  std::vector<std::pair<std::string, std::optional<std::string>>> values_;
  std::vector<std::string> bound_text_;
  std::vector<long> bound_length_;  // SQLLEN
  bool open_ = false;
  bool eof_ = true;
  std::vector<std::string> columns_;
  std::vector<std::optional<std::string>> row_;
};

// Opens the connection a data-link file describes; SQL Server providers go through
// `odbc_driver`. A password never appears in the error text.
std::unique_ptr<DbConnection> OpenOdbcConnection(const ConnectionParams& params,
                                                 const std::string& odbc_driver = "FreeTDS");

// OpenOdbcConnection with the driver fixed, for the pool and check mode.
ConnectionOpener OdbcConnectionOpener(std::string odbc_driver = "FreeTDS");

}  // namespace px::desk
