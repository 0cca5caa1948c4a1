#include "registry/SqlServerRegistry.h"

#include "db/OdbcConnection.h"
#include "db/QueryRows.h"

namespace px::desk {

namespace {

// The statements keep their exact text, blanks included: traces and plan caches on the
// database server know them by it.
constexpr const char* kSelectStructureNames = "SELECT distinct NAME FROM FS_STRUCTURE";
constexpr const char* kSelectAddressByStructure =
    " select * from FS_ADRESS  where GUID in (select GUID from FS_STRUCTURE where NAME = :NAME)";
constexpr const char* kSelectAddressByInstance = "select * from FS_ADRESS where GUID = :GUID";
constexpr const char* kInsertType = " INSERT INTO FS_TYPE (GUID,NAME)  VALUES (:GUID,:NAME) ";
constexpr const char* kInsertAddress =
    " INSERT INTO FS_ADRESS (GUID,URL,WSDL,WSDL_SERVICE,WSDL_PORT, TYPE_GUID)  VALUES (:GUID, "
    ":URL, :WSDL, :WSDL_SERVICE, :WSDL_PORT, :TYPE_GUID) ";
constexpr const char* kInsertStructure =
    " INSERT INTO FS_STRUCTURE (GUID,NAME)  VALUES (:GUID,:NAME) ";
constexpr const char* kDeleteStructures = "delete from FS_STRUCTURE where GUID = :GUID";
constexpr const char* kDeleteAddress = "delete from FS_ADRESS where GUID = :GUID";
constexpr const char* kDeleteUnusedTypes =
    "delete from FS_TYPE where GUID not in (select TYPE_GUID from FS_ADRESS)";
constexpr const char* kCountTypes = "SELECT COUNT(*) FROM FS_TYPE";
constexpr const char* kStructureTable =
    "SELECT S.NAME AS STRUCTURE_NAME, S.GUID AS FS_GUID, A.TYPE_GUID AS FS_TYPE_GUID, T.NAME AS "
    "FS_TYPE_NAME, A.URL FROM FS_STRUCTURE S, FS_ADRESS A, FS_TYPE T WHERE S.GUID = A.GUID AND "
    "T.GUID = A.TYPE_GUID ORDER BY STRUCTURE_NAME";

// Runs body on a borrowed connection: a database error there sends the connection back to
// the pool broken, to be opened again before its next use (the server restarted, the
// network dropped it, the registry file was replaced).
template <typename F>
auto OnConnection(WorkDatabase& work, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const OdbcError&) {
    work.MarkBroken();
    throw;
  }
}

// A registration that lost a conflict with an overlapping one runs again, and then sees
// the rows the other one wrote.
constexpr int kRegistrationAttempts = 3;

// Any error reads as "not found": the insert that follows reports it.
bool RecordExists(DbQuery& query, const std::string& table, const std::string& guid) {
  try {
    // The table name becomes part of the SQL text, so callers pass literals only; the GUID is
    // bound as a parameter.
    PrepareQuery(query, "select * from " + table + " where GUID = :GUID");
    query.SetParam("GUID", guid);
    query.Open();
    const bool found = !query.Eof();
    query.Close();
    return found;
  } catch (const std::exception&) {
    return false;
  }
}

// A transaction on a work object's connection, rolled back unless committed.
class Transaction {
 public:
  // If BeginTransaction throws, the object was never constructed and its destructor does not run,
  // so no Rollback is sent for a transaction that did not start.
  explicit Transaction(DbConnection& connection) : connection_(connection) {
    connection_.BeginTransaction();
  }
  ~Transaction() {
    if (!done_) connection_.Rollback();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit() {
    // Set before the call, so the destructor sends no Rollback after a Commit that threw.
    done_ = true;
    connection_.Commit();
  }

 private:
  DbConnection& connection_;
  bool done_ = false;
};

FeatureServerAddress AddressOf(const DbQuery& query) {
  return FeatureServerAddress{query.FieldText("GUID"), query.FieldText("URL"),
                              query.FieldText("WSDL"), query.FieldText("WSDL_SERVICE"),
                              query.FieldText("WSDL_PORT")};
}

// The existence test and the inserts of one registration, in the transaction around them.
RegistrationOutcome WriteRegistration(
    DbQuery& query, const FeatureServerRegistration& reg,
    const std::function<std::vector<std::string>()>& structure_names) {
  if (RecordExists(query, "FS_ADRESS", reg.instance_guid)) {
    return RegistrationOutcome::kAlreadyRegistered;
  }
  // A type that exists already keeps its stored name; reg.type_name is written only with a new
  // type.
  if (!RecordExists(query, "FS_TYPE", reg.type_guid)) {
    PrepareQuery(query, kInsertType);
    query.SetParam("GUID", reg.type_guid);
    query.SetParam("NAME", reg.type_name);
    query.Execute();
  }
  const FeatureServerAddress& a = reg.address;
  PrepareQuery(query, kInsertAddress);
  // The pairs point at the strings inside reg and copy none of them. Each name has to match a
  // placeholder of kInsertAddress.
  for (const auto& [name, text] :
       {std::pair{"GUID", &reg.instance_guid}, std::pair{"URL", &a.url}, std::pair{"WSDL", &a.wsdl},
        std::pair{"WSDL_SERVICE", &a.wsdl_service}, std::pair{"WSDL_PORT", &a.wsdl_port},
        std::pair{"TYPE_GUID", &reg.type_guid}})
    query.SetParam(name, *text);
  query.Execute();

  // The address, and perhaps a new type, are already inserted at this point. An empty list or an
  // exception from the callback therefore depends on the caller leaving the transaction
  // uncommitted to take those rows back.
  const std::vector<std::string> names = structure_names();
  if (names.empty()) return RegistrationOutcome::kNoStructures;
  PrepareQuery(query, kInsertStructure);
  for (const std::string& name : names) {
    // The statement is prepared once and only its parameters change per row. A name listed twice
    // is inserted twice, as nothing here removes duplicates.
    query.SetParam("GUID", reg.instance_guid);
    query.SetParam("NAME", name);
    query.Execute();
  }
  return RegistrationOutcome::kRegistered;
}

}  // namespace

SqlServerRegistry::SqlServerRegistry(SqlServerRegistrySettings settings, ConnectionOpener opener,
                                     Log& log)
    : settings_(std::move(settings)), opener_(std::move(opener)), log_(log) {}

SqlServerRegistry::~SqlServerRegistry() = default;

// The first call creates the pool; later calls keep it and only report again whether its first
// slot has a valid id. Until then pool_ is null, and that null is what NewWork would pass on.
bool SqlServerRegistry::OpenPool() {
  if (!pool_) {
    pool_ = std::make_unique<ConnectionPool>(
        ConnectionParams{settings_.udl_path, settings_.database_name, "", ""}, settings_.pool_size,
        opener_, log_);
  }
  return pool_->Slots().front().id >= 0;
}

std::unique_ptr<WorkDatabase> SqlServerRegistry::NewWork() const {
  // The opener is left empty because work objects made here borrow from the pool and do not open
  // private connections.
  return std::make_unique<WorkDatabase>(WorkDatabaseContext{
      pool_.get(), settings_.pool_size, settings_.wait_limit, ConnectionOpener(), &log_});
}

// Returns a work object that already holds a connection, or throws, so callers use HeldConnection
// without a check. The connection stays taken as long as the returned pointer lives; keep that
// scope short.
std::unique_ptr<WorkDatabase> SqlServerRegistry::Borrow(RegistryCall* call) const {
  auto work = NewWork();
  if (work->BorrowConnection() != 0) {
    throw RegistryUnavailableError("No connection to the work database came free");
  }
  if (call) call->connection = work->Id();
  return work;
}

RegistrationOutcome SqlServerRegistry::Register(
    const FeatureServerRegistration& registration,
    const std::function<std::vector<std::string>()>& structure_names, RegistryCall* call) {
  const auto work = Borrow(call);
  // The existence test and the inserts run in one serializable transaction, so two
  // overlapping registrations of one instance cannot both pass the test; a refused one
  // writes nothing.
  std::lock_guard<std::mutex> one_at_a_time(registration_mutex_);
  return OnConnection(*work, [&] {
    for (int attempt = 1;; ++attempt) {
      Transaction transaction(*work->HeldConnection());
      try {
        const RegistrationOutcome outcome =
            WriteRegistration(work->Work(), registration, structure_names);
        if (outcome == RegistrationOutcome::kRegistered) transaction.Commit();
        return outcome;
      } catch (const OdbcError& e) {
        if (!e.IsConflict() || attempt >= kRegistrationAttempts) throw;
      }
    }
  });
}

void SqlServerRegistry::Remove(const std::string& instance_guid, RegistryCall* call) {
  const auto work = Borrow(call);
  OnConnection(*work, [&] {
    // One transaction: a broker killed in the middle leaves no address without structures.
    Transaction transaction(*work->HeldConnection());
    DbQuery& query = work->Work();
    for (const char* sql : {kDeleteStructures, kDeleteAddress}) {
      PrepareQuery(query, sql);
      query.SetParam("GUID", instance_guid);
      query.Execute();
    }
    PrepareQuery(query, kDeleteUnusedTypes);
    query.Execute();
    transaction.Commit();
  });
}

std::vector<std::string> SqlServerRegistry::StructureNames(RegistryCall* call) {
  const auto work = Borrow(call);
  return OnConnection(*work, [&] {
    DbQuery& query = work->Work();
    query.SetSql(kSelectStructureNames);
    query.Open();
    std::vector<std::string> names;
    for (; !query.Eof(); query.Next()) names.push_back(query.FieldText("NAME"));
    return names;
  });
}

void SqlServerRegistry::RegisterOwnStructure(const std::string& own_guid,
                                             const std::string& structure) {
  const auto work = Borrow(nullptr);
  OnConnection(*work, [&] {
    Transaction transaction(*work->HeldConnection());
    DbQuery& query = work->Work();
    PrepareQuery(query, kDeleteStructures);
    query.SetParam("GUID", own_guid);
    query.Execute();
    PrepareQuery(query, kInsertStructure);
    query.SetParam("GUID", own_guid);
    query.SetParam("NAME", structure);
    query.Execute();
    transaction.Commit();
  });
}

DataSet SqlServerRegistry::StructureTable() {
  const auto work = Borrow(nullptr);
  return OnConnection(*work, [&] {
    DbQuery& query = work->Work();
    query.SetSql(kStructureTable);
    query.Open();
    return ReadRows(query);
  });
}

DataSet SqlServerRegistry::Browse(Table table) {
  const auto work = Borrow(nullptr);
  return OnConnection(*work, [&] {
    DbQuery& query = table == Table::kTypes       ? work->FsType()
                     : table == Table::kAddresses ? work->FsAdress()
                                                  : work->FsStructure();
    query.Open();
    return ReadRows(query);
  });
}

bool SqlServerRegistry::Answers() {
  try {
    const auto work = Borrow(nullptr);
    // A table of the registry, not a constant: a connection that reaches the server but not
    // the registry (a database dropped, an SQLite file made anew) does not answer.
    return OnConnection(*work, [&] {
      DbQuery& query = work->Work();
      query.SetSql(kCountTypes);
      query.Open();
      const bool answered = !query.Eof();
      query.Close();
      return answered;
    });
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<FeatureServerAddress> SqlServerRegistry::Addresses(const char* sql,
                                                               const std::string& name,
                                                               const std::string& value) {
  const auto work = Borrow(nullptr);
  // The connection goes back before the feature server is called: its answer may take
  // minutes, and other requests need the pool meanwhile.
  return OnConnection(*work, [&] {
    DbQuery& query = work->Work();
    PrepareQuery(query, sql);
    query.SetParam(name, value);
    query.Open();
    std::vector<FeatureServerAddress> found;
    for (; !query.Eof(); query.Next()) found.push_back(AddressOf(query));
    return found;
  });
}

std::vector<FeatureServerAddress> SqlServerRegistry::FindByStructure(const std::string& name) {
  return Addresses(kSelectAddressByStructure, "NAME", name);
}

std::optional<FeatureServerAddress> SqlServerRegistry::FindByInstance(
    const std::string& instance_guid) {
  auto found = Addresses(kSelectAddressByInstance, "GUID", instance_guid);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

}  // namespace px::desk
