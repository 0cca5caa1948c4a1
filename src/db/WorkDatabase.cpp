#include "db/WorkDatabase.h"

#include <stdexcept>
#include <thread>

#include "logging/Log.h"

namespace px::desk {

namespace {

// The browse texts keep their blank at either end.
constexpr const char* kBrowseFsType = " SELECT * FROM FS_TYPE ";
constexpr const char* kBrowseFsAdress = " SELECT * FROM FS_ADRESS ";
constexpr const char* kBrowseFsStructure = " SELECT * FROM FS_STRUCTURE ";

// Poll rather than queue: the lowest free slot goes to whichever request asks first.
constexpr std::chrono::milliseconds kPollInterval{10};

// A request that waited its whole limit without a connection coming free.
class NoFreeConnection : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

WorkDatabase::WorkDatabase(WorkDatabaseContext context) : context_(std::move(context)) {}

WorkDatabase::~WorkDatabase() {
  FreeQuery(work_query_);
  FreeQuery(fs_type_query_);
  FreeQuery(fs_adress_query_);
  FreeQuery(fs_structure_query_);
  try {
    check_connection_.reset();
  } catch (...) {
  }
  // A private check-mode connection never goes to the pool.
  if (holds_pooled_ && id_ >= 0 && context_.pool) context_.pool->GiveBack(id_, broken_);
}

int WorkDatabase::BorrowFromPool() {
  ConnectionPool* pool = context_.pool;
  if (!pool) throw std::logic_error("The connection pool has not been created");
  if (pool->UsableCount() == 0)
    throw NoFreeConnection("The connection pool has no usable connection");
  std::optional<int> id = pool->TryLend();
  if (!id) {
    if (context_.log) context_.log->Note("[WARNING] Overflow connection count for the pool");
    const auto deadline = std::chrono::steady_clock::now() + context_.wait_limit;
    while (!(id = pool->TryLend())) {
      if (std::chrono::steady_clock::now() >= deadline)
        throw NoFreeConnection("No connection of the pool came free within " +
                               std::to_string(context_.wait_limit.count()) + " ms");
      std::this_thread::sleep_for(kPollInterval);
    }
  }
  // A connection that failed its last borrower is opened again first; one that cannot be
  // goes back as it was, for the next borrower to try.
  if (pool->IsBroken(*id) && !pool->Reopen(*id)) {
    pool->GiveBack(*id, true);
    throw NoFreeConnection("Connection " + std::to_string(*id) +
                           " of the pool failed and cannot be opened again");
  }
  return *id;
}

int WorkDatabase::BorrowConnection() {
  return HoldConnection(std::string(), false);
}

int WorkDatabase::OpenPrivateConnection(const std::string& udl_path) {
  return HoldConnection(udl_path, true);
}

int WorkDatabase::HoldConnection(const std::string& udl_path, bool check) {
  id_ = -1;
  try {
    if (check) {
      if (!context_.opener) throw std::logic_error("No way to open a connection was given");
      ConnectionParams params{udl_path, std::string(), std::string(), std::string()};
      check_connection_ = context_.opener(params);
      if (!check_connection_ || !check_connection_->Connected())
        throw std::runtime_error("The connection to the database server is not open");
      id_ = context_.configured_pool_size + 1;
    } else {
      id_ = BorrowFromPool();
      holds_pooled_ = true;
    }
    if (id_ < 0) return 1;

    CreateQuery(work_query_, check ? check_connection_.get() : nullptr);
    if (!check) {
      for (auto [query, text] : {std::pair{&fs_type_query_, kBrowseFsType},
                                 std::pair{&fs_adress_query_, kBrowseFsAdress},
                                 std::pair{&fs_structure_query_, kBrowseFsStructure}}) {
        CreateQuery(*query, nullptr);
        PrepareQuery(Existing(*query), text);
      }
    }
    return 0;
  } catch (const std::exception& e) {
    if (context_.log) context_.log->Error(e, "DB Utils", "Create MS SQL connection");
    // A pooled connection on which the queries cannot even be prepared does not reach the
    // registry: it is opened again before its next use.
    if (holds_pooled_) broken_ = true;
    return 1;
  }
}

void WorkDatabase::CreateQuery(std::unique_ptr<DbQuery>& query, DbConnection* set_db) {
  try {
    query.reset();
    DbConnection* connection = set_db;
    if (!connection && context_.pool) connection = context_.pool->Connection(id_);
    if (!connection) throw std::runtime_error("The query has no connection to work on");
    query = connection->CreateQuery();
  } catch (const std::exception& e) {
    if (context_.log) context_.log->Error(e, "DB Utils", "Create ADO query");
  }
}

DbConnection* WorkDatabase::HeldConnection() const {
  if (check_connection_) return check_connection_.get();
  if (holds_pooled_ && context_.pool) return context_.pool->Connection(id_);
  return nullptr;
}

DbQuery& WorkDatabase::Existing(const std::unique_ptr<DbQuery>& query) {
  if (!query) throw std::runtime_error("The query was not created");
  return *query;
}

void FreeQuery(std::unique_ptr<DbQuery>& query) {
  if (!query) return;
  // Emptying the caller's pointer first means it ends up null even when Close throws.
  std::unique_ptr<DbQuery> freed = std::move(query);
  try {
    freed->Close();
    freed->SetSql(std::string());
  } catch (...) {
    // The query is freed all the same, and the connection it used must still go back.
  }
}

void PrepareQuery(DbQuery& query, const std::string& sql) {
  query.SetSql(sql);
  query.Prepare();
}

}  // namespace px::desk
