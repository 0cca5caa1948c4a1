// SqliteDatabase: the SQLite file of pxserver's registry. One connection shared by all request
// threads; every statement is opened or executed under the caller's lock, and an opened statement
// reads all its rows into memory under that lock, so the connection is never used outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "datapacket/DataSet.h"
#include "logging/Log.h"

struct sqlite3;
struct sqlite3_stmt;

namespace px {

// An error reported by SQLite; Code() is SQLite's extended result code.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

// The connection, shared by the store and every statement made on it, so a statement that
// outlives the store never touches a closed handle.
class SqliteConnection;

// How a column declared with DeclType is described to the data packet writer: "string(n)"
// (and the other character types with a length) as kWideString of size n, integer types
// as kLargeint, NUMERIC(p,s)/DECIMAL(p,s) as kFMTBcd. A column without a declared type
// (an expression) or with an unknown one is described by the storage class of its first
// non-null value.
FieldDef FieldDefFromDeclType(const std::string& Name, const std::string& DeclType,
                              const DataSet& rows, size_t column);

class Transaction;
class SqliteDatabase;

// A table the database must hold: its name (compared without regard to the case of A-Z) and
// the statement that creates it when it is missing.
struct SqliteTable {
  std::string name;
  std::string creating_statement;
};

// One field of the current record: its description and value.
struct FieldRef {
  const FieldDef& Def;
  const FieldValue& Value;
  const std::string& FieldName() const { return Def.Name; }
  bool IsNull() const { return Value.IsNull(); }
  std::string AsString() const { return Value.AsString(); }
};

// A statement with :NAME parameters set by name. It is run only through
// SqliteDatabase::OpenQuery / ExecQuery or a Transaction; once open it is a cursor over the
// rows it read.
class SqlStatement {
 public:
  ~SqlStatement();
  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;

  // A new text closes the statement and drops its preparation; parameters are kept.
  void SetSQL(const std::string& sql);
  const std::string& SQL() const { return sql_; }
  bool Prepared() const { return stmt_ != nullptr; }

  // Values are always bound, never put into the SQL text. Name without the colon,
  // compared without regard to the case of A-Z.
  void SetParam(const std::string& Name, FieldValue Value);
  void ClearParams() { params_.clear(); }

  // Cursor over the rows read by the last open.
  bool Active() const { return active_; }
  void Close();
  bool Eof() const { return !active_ || rec_no_ >= data_.Rows.size(); }
  void First() { rec_no_ = 0; }
  void Next() {
    if (!Eof()) ++rec_no_;
  }
  int FieldCount() const { return static_cast<int>(data_.Fields.size()); }
  FieldRef Fields(int Index) const;                   // throws std::out_of_range
  FieldRef FieldByName(std::string_view Name) const;  // throws std::runtime_error
  // All rows with their column descriptions, for the data packet writer.
  const DataSet& Rows() const { return data_; }

  // Rows changed by the last execution.
  int64_t RowsAffected() const { return rows_affected_; }

 private:
  friend class SqliteDatabase;
  friend class Transaction;
  explicit SqlStatement(std::shared_ptr<SqliteConnection> conn);

  void Prepare();
  void BindParams();
  void Open();       // the caller holds the lock
  void Execute();    // the caller holds the lock
  void FinishRun();  // resets the statement and drops its bound values

  std::shared_ptr<SqliteConnection> conn_;
  std::string sql_;
  sqlite3_stmt* stmt_ = nullptr;
  struct BoundValue {
    std::string Name;  // as the caller wrote it, for error texts
    FieldValue Value;
  };
  std::map<std::string, BoundValue> params_;  // key: the name with A-Z in upper case
  DataSet data_;
  size_t rec_no_ = 0;
  bool active_ = false;
  int64_t rows_affected_ = 0;
};

class SqliteDatabase {
 public:
  SqliteDatabase();
  ~SqliteDatabase();
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // Opens the file (creating it when missing) and creates those of tables it lacks; a table
  // that exists is never altered. 0 ready; 100 the connection failed to open; 101 listing or
  // creating the tables failed (both reported to log, when given).
  int Init(const std::vector<SqliteTable>& tables, Log* log = nullptr);

  // A new statement on the connection; a non-empty text is prepared at once (and raises
  // SqliteError when it cannot be).
  std::unique_ptr<SqlStatement> CreateQuery(const std::string& sql);

  // Run the statement holding lock only for the open or execute itself; the lock is
  // released on every path and an error reaches the caller unchanged.
  void OpenQuery(SqlStatement& statement, std::mutex& lock);
  void ExecQuery(SqlStatement& statement, std::mutex& lock);

  // The file, and SQLite's page cache size for it; set before Init.
  std::string path;
  int cache_pages = 0;

 private:
  friend class Transaction;
  int CheckTables(const std::vector<SqliteTable>& tables, Log* log);
  void Destroy();

  std::shared_ptr<SqliteConnection> connection_;
};

// Several statements as one transaction: holds lock from BEGIN IMMEDIATE to COMMIT or
// ROLLBACK, so no other thread's statement runs on the shared connection in between.
// Destroyed without Commit (an error left the block), it rolls back. Statements inside run
// through ExecSQL / OpenSQL here, not ExecQuery / OpenQuery, which would take lock again.
class Transaction {
 public:
  Transaction(SqliteDatabase& DB, std::mutex& lock);  // raises SqliteError when BEGIN fails
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void ExecSQL(SqlStatement& statement);
  void OpenSQL(SqlStatement& statement);
  // Raises SqliteError when COMMIT fails; everything is then rolled back. on_committed runs
  // after a successful COMMIT while lock is still held, so what it publishes cannot be
  // overtaken by the next transaction; it must not throw.
  void Commit(const std::function<void()>& on_committed = nullptr);
  void Rollback();

 private:
  std::shared_ptr<SqliteConnection> conn_;
  std::unique_lock<std::mutex> lock_;
  bool done_ = false;
};

}  // namespace px
