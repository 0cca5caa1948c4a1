// WorkDatabase: the work object of one registry operation (T_WORK_DB). It borrows a pooled
// connection (or, in check mode, opens a private one), carries the queries bound to it, and
// on destruction frees the queries before the connection goes back to the pool, so no other
// request can receive a connection that one of them still uses.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "db/ConnectionPool.h"
#include "db/DbConnection.h"
#include "logging/Log.h"

namespace px::desk {

// What a work object needs from pxdesk's server object, handed over instead of reached
// through a global.
struct WorkDatabaseContext {
  ConnectionPool* pool = nullptr;  // the service's pool; may be null for check mode
  int configured_pool_size = 0;    // "DB_Connect_Count"; check mode's number lies beyond it
  // How long a request waits for a pooled connection ("ReceiveTimeout"); zero or less asks
  // the pool once.
  std::chrono::milliseconds wait_limit{0};
  ConnectionOpener opener;  // opens check mode's private connection
  Log* log = nullptr;       // where failures are reported; none when null
};

class WorkDatabase {
 public:
  explicit WorkDatabase(WorkDatabaseContext context);
  // Frees the queries, closes a private connection, then gives a pooled one back.
  ~WorkDatabase();
  WorkDatabase(const WorkDatabase&) = delete;
  WorkDatabase& operator=(const WorkDatabase&) = delete;

  // Set_Work_DB. Pool mode (`check` false) borrows a connection, waiting for one at most the
  // context's wait limit (the arguments are not used); check mode opens a private connection
  // from `udl_path` with the login given, or the file's own when either is empty. Answers 0
  // when the connection is held and the queries exist, 1 otherwise (reported to the log;
  // the callers answer "no connection").
  int SetWorkDb(const std::string& udl_path, const std::string& login_name,
                const std::string& password, bool check);

  // CreateADOQuery: a new query bound to `set_db`, or to the held pool slot's connection.
  // A failure is reported and leaves `query` empty; it goes no further.
  void CreateQuery(std::unique_ptr<DbQuery>& query, DbConnection* set_db);

  // -1 while nothing is held, the slot number of a pooled connection, or in check mode the
  // configured pool size plus one.
  int Id() const { return id_; }
  bool InCheckMode() const { return check_connection_ != nullptr; }
  // The held connection, or null.
  DbConnection* HeldConnection() const;

  // aqWork: the query every operation runs its statements on.
  DbQuery& Work() const { return Existing(work_query_); }
  // aqFS_Type, aqFS_Adress, aqFS_Structure: the prepared browse queries of pool mode.
  DbQuery& FsType() const { return Existing(fs_type_query_); }
  DbQuery& FsAdress() const { return Existing(fs_adress_query_); }
  DbQuery& FsStructure() const { return Existing(fs_structure_query_); }

 private:
  static DbQuery& Existing(const std::unique_ptr<DbQuery>& query);
  int BorrowFromPool();

  WorkDatabaseContext context_;
  std::unique_ptr<DbConnection> check_connection_;  // CheckDB: check mode's own connection
  int id_ = -1;
  bool holds_pooled_ = false;
  std::unique_ptr<DbQuery> work_query_;
  std::unique_ptr<DbQuery> fs_type_query_;
  std::unique_ptr<DbQuery> fs_adress_query_;
  std::unique_ptr<DbQuery> fs_structure_query_;
};

// FreeADOQuery: closes a query, clears its text and frees it; the pointer is left empty.
void FreeQuery(std::unique_ptr<DbQuery>& query);

// PrepareQuery: gives a query its SQL text (":NAME" parameters) and prepares it. Every value
// bound afterwards travels as text.
void PrepareQuery(DbQuery& query, const std::string& sql);

}  // namespace px::desk
