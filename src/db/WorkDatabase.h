// WorkDatabase: the work object of one registry operation. It borrows a pooled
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

  // Borrows a pooled connection, waiting for one at most the context's wait limit, and
  // makes the work query and the prepared browse queries on it. Answers 0 when the
  // connection is held and the queries exist, 1 otherwise (reported to the log; the callers
  // answer "no connection").
  int BorrowConnection();
  // Opens a private connection from the data-link file at udl_path, with the file's own
  // login, and makes the work query on it (the database check); 0 or 1 as above.
  int OpenPrivateConnection(const std::string& udl_path);

  // A new query bound to `set_db`, or to the held pool slot's connection.
  // A failure is reported and leaves `query` empty; it goes no further.
  void CreateQuery(std::unique_ptr<DbQuery>& query, DbConnection* set_db);

  // A statement on the held pooled connection failed: it goes back to the pool broken, and
  // is opened again before its next use.
  void MarkBroken() { broken_ = true; }

  // -1 while nothing is held, the slot number of a pooled connection, or in check mode the
  // configured pool size plus one.
  int Id() const { return id_; }
  bool InCheckMode() const { return check_connection_ != nullptr; }
  // The held connection, or null.
  DbConnection* HeldConnection() const;

  // The query every operation runs its statements on.
  DbQuery& Work() const { return Existing(work_query_); }
  // The prepared browse queries of the three registry tables (pool mode).
  DbQuery& FsType() const { return Existing(fs_type_query_); }
  DbQuery& FsAdress() const { return Existing(fs_adress_query_); }
  DbQuery& FsStructure() const { return Existing(fs_structure_query_); }

 private:
  int HoldConnection(const std::string& udl_path, bool check);
  static DbQuery& Existing(const std::unique_ptr<DbQuery>& query);
  int BorrowFromPool();

  WorkDatabaseContext context_;
  std::unique_ptr<DbConnection> check_connection_;  // CheckDB: check mode's own connection
  int id_ = -1;
  bool holds_pooled_ = false;
  bool broken_ = false;
  std::unique_ptr<DbQuery> work_query_;
  std::unique_ptr<DbQuery> fs_type_query_;
  std::unique_ptr<DbQuery> fs_adress_query_;
  std::unique_ptr<DbQuery> fs_structure_query_;
};

// Closes a query, clears its text and frees it; the pointer is left empty.
void FreeQuery(std::unique_ptr<DbQuery>& query);

// PrepareQuery: gives a query its SQL text (":NAME" parameters) and prepares it. Every value
// bound afterwards travels as text.
void PrepareQuery(DbQuery& query, const std::string& sql);

}  // namespace px::desk
