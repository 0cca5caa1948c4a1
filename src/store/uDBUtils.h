// uDBUtils: the SQLite registry store. One connection shared by all request threads; every
// statement is opened or executed under the caller's lock, and an opened statement reads all
// its rows into memory under that lock, so the connection is never used outside it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "datapacket/DataSet.h"

struct sqlite3;
struct sqlite3_stmt;

namespace px {

// An error reported by SQLite; Code() is SQLite's extended result code.
class ESQLiteError : public std::runtime_error {
 public:
  ESQLiteError(int code, const std::string& message) : std::runtime_error(message), FCode(code) {}
  int Code() const { return FCode; }

 private:
  int FCode;
};

// The connection, shared by the store and every statement made on it, so a statement that
// outlives the store never touches a closed handle.
class TSQLiteConnection;

// How a column declared with DeclType is described to the data packet writer: "string(n)"
// (and the other character types with a length) as ftWideString of size n, integer types
// as ftLargeint, NUMERIC(p,s)/DECIMAL(p,s) as ftFMTBcd. A column without a declared type
// (an expression) or with an unknown one is described by the storage class of its first
// non-null value.
TFieldDef FieldDefFromDeclType(const std::string& Name, const std::string& DeclType,
                               const TDataSet& rows, size_t column);

class TTransaction;
class T_SQLite_DB;

// One field of the current record: its description and value.
struct TField {
  const TFieldDef& Def;
  const TFieldValue& Value;
  const std::string& FieldName() const { return Def.Name; }
  bool IsNull() const { return Value.IsNull(); }
  std::string AsString() const { return Value.AsString(); }
};

// A statement with :NAME parameters set by name. It is run only through
// T_SQLite_DB::PX_OpenSQL / PX_ExecSQL or a TTransaction; once open it is a cursor over the
// rows it read.
class TSQLQuery {
 public:
  ~TSQLQuery();
  TSQLQuery(const TSQLQuery&) = delete;
  TSQLQuery& operator=(const TSQLQuery&) = delete;

  // A new text closes the statement and drops its preparation; parameters are kept.
  void SetSQL(const std::string& sSQL);
  const std::string& SQL() const { return FSQL; }
  bool Prepared() const { return FStmt != nullptr; }

  // Values are always bound, never put into the SQL text. Name without the colon,
  // compared without regard to the case of A-Z.
  void SetParam(const std::string& Name, TFieldValue Value);
  void ClearParams() { FParams.clear(); }

  // Cursor over the rows read by the last open.
  bool Active() const { return FActive; }
  void Close();
  bool Eof() const { return !FActive || FRecNo >= FData.Rows.size(); }
  void First() { FRecNo = 0; }
  void Next() {
    if (!Eof()) ++FRecNo;
  }
  int FieldCount() const { return static_cast<int>(FData.Fields.size()); }
  TField Fields(int Index) const;                   // throws std::out_of_range
  TField FieldByName(std::string_view Name) const;  // throws std::runtime_error
  // All rows with their column descriptions, for the data packet writer.
  const TDataSet& DataSet() const { return FData; }

  // Rows changed by the last execution.
  int64_t RowsAffected() const { return FRowsAffected; }

 private:
  friend class T_SQLite_DB;
  friend class TTransaction;
  friend class TSimpleDataSet;
  explicit TSQLQuery(std::shared_ptr<TSQLiteConnection> conn);

  void Prepare();
  void BindParams();
  void Open();     // the caller holds the lock
  void Execute();  // the caller holds the lock

  std::shared_ptr<TSQLiteConnection> FConn;
  std::string FSQL;
  sqlite3_stmt* FStmt = nullptr;
  struct TParam {
    std::string Name;  // as the caller wrote it, for error texts
    TFieldValue Value;
  };
  std::map<std::string, TParam> FParams;  // key: the name with A-Z in upper case
  TDataSet FData;
  size_t FRecNo = 0;
  bool FActive = false;
  int64_t FRowsAffected = 0;
};

// A browse dataset: the rows of its command text held in memory (for the window's grids).
// Created closed.
class TSimpleDataSet {
 public:
  const std::string& CommandText() const { return FCommandText; }
  bool Active() const { return FActive; }
  // Reads all rows under the caller's lock; a second open re-reads them.
  void Open(std::mutex& CSec);
  void Close();
  const TDataSet& Data() const { return FData; }

 private:
  friend class T_SQLite_DB;
  TSimpleDataSet(std::shared_ptr<TSQLiteConnection> conn, std::string sSQL)
      : FConn(std::move(conn)), FCommandText(std::move(sSQL)) {}

  std::shared_ptr<TSQLiteConnection> FConn;
  std::string FCommandText;
  TDataSet FData;
  bool FActive = false;
};

class T_SQLite_DB {
 public:
  T_SQLite_DB();
  ~T_SQLite_DB();
  T_SQLite_DB(const T_SQLite_DB&) = delete;
  T_SQLite_DB& operator=(const T_SQLite_DB&) = delete;

  // 0 ready; 100 the connection failed to open; 101 listing or creating the tables failed.
  int Init();

  // A new statement on the connection; a non-empty text is prepared at once (and raises
  // ESQLiteError when it cannot be).
  std::unique_ptr<TSQLQuery> CreateSQLQuery(const std::string& sSQL);
  std::unique_ptr<TSimpleDataSet> CreateSQLDS(const std::string& sSQL);

  // Run the statement holding CSec only for the open or execute itself; the lock is
  // released on every path and an error reaches the caller unchanged.
  void PX_OpenSQL(TSQLQuery& sqQuery, std::mutex& CSec);
  void PX_ExecSQL(TSQLQuery& sqQuery, std::mutex& CSec);

  std::string DB_Path;
  int CashSize = 0;

  std::unique_ptr<TSQLQuery> sqWork;
  std::unique_ptr<TSimpleDataSet> sqFS_Type;
  std::unique_ptr<TSimpleDataSet> sqFS_Adress;
  std::unique_ptr<TSimpleDataSet> sqFS_Structure;

 private:
  friend class TTransaction;
  int CheckTables();
  void Destroy();

  std::shared_ptr<TSQLiteConnection> FSQLiteConnection;
};

// Several statements as one transaction: holds CSec from BEGIN IMMEDIATE to COMMIT or
// ROLLBACK, so no other thread's statement runs on the shared connection in between.
// Destroyed without Commit (an error left the block), it rolls back. Statements inside run
// through ExecSQL / OpenSQL here, not PX_ExecSQL / PX_OpenSQL, which would take CSec again.
class TTransaction {
 public:
  TTransaction(T_SQLite_DB& DB, std::mutex& CSec);  // raises ESQLiteError when BEGIN fails
  ~TTransaction();
  TTransaction(const TTransaction&) = delete;
  TTransaction& operator=(const TTransaction&) = delete;

  void ExecSQL(TSQLQuery& sqQuery);
  void OpenSQL(TSQLQuery& sqQuery);
  // Raises ESQLiteError when COMMIT fails; everything is then rolled back.
  void Commit();
  void Rollback();

 private:
  std::shared_ptr<TSQLiteConnection> FConn;
  std::unique_lock<std::mutex> FLock;
  bool FDone = false;
};

}  // namespace px
