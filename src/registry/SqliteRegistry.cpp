/*
 * Keeps the feature server registry in an SQLite file and answers lookups from a RouteTable in
 * memory when it can. Open comes first: it creates the tables, reads the address and structure
 * rows and publishes the first table. A write runs in one Transaction, uses ReadRoutes to learn
 * which rows it touches and hands the difference to CommitWithRoutes, which publishes the next
 * table with the commit. Lookups take the current table through Routes; while none is published
 * they run the matching SQL instead.
 */
#include "registry/SqliteRegistry.h"

#include "logging/Log.h"
#include "registry/RegistryTables.h"

namespace px {

namespace {

constexpr const char* kInsertType = " INSERT INTO FS_TYPE (GUID,NAME) VALUES (:GUID,:NAME) ";
constexpr const char* kInsertAddress =
    " INSERT INTO FS_ADRESS (GUID,URL,WSDL,WSDL_SERVICE,WSDL_PORT, TYPE_GUID)  VALUES (:GUID, "
    ":URL, :WSDL, :WSDL_SERVICE, :WSDL_PORT, :TYPE_GUID) ";
constexpr const char* kInsertStructure =
    " INSERT INTO FS_STRUCTURE (\"GUID\", \"NAME\")  VALUES (:GUID,:NAME) ";
constexpr const char* kAddressExists = "select * from FS_ADRESS where GUID = :GUID";
constexpr const char* kTypeExists = "select * from FS_TYPE where GUID = :GUID";
constexpr const char* kDeleteStructures = "delete from FS_STRUCTURE where GUID = :GUID";
constexpr const char* kDeleteAddress = "delete from FS_ADRESS where GUID = :GUID";
constexpr const char* kDeleteUnusedTypes =
    "delete from FS_TYPE where GUID not in (select TYPE_GUID from FS_ADRESS)";
constexpr const char* kListStructures = "SELECT distinct NAME FROM FS_STRUCTURE order by NAME";
constexpr const char* kLookupByGuid = "select * from FS_ADRESS where GUID = :param";
constexpr const char* kLookupByName =
    "select * from FS_ADRESS where GUID in (select GUID from FS_STRUCTURE where lower(NAME) = "
    "lower(:param))";
constexpr const char* kDeleteOwnStructure = "DELETE FROM FS_STRUCTURE WHERE \"GUID\" = :PX_GUID";
constexpr const char* kStructureTable =
    " SELECT S.[NAME] AS STRUCTURE_NAME, S.[GUID] AS FS_GUID, A.[TYPE_GUID] as FS_TYPE_GUID, "
    "T.[NAME] as FS_TYPE_NAME,  A.[URL]  FROM fs_structure S, fs_adress A, fs_TYPE T  where "
    "S.[GUID]= A.[GUID] and T.[GUID] = A.[TYPE_GUID] order by STRUCTURE_NAME; ";
// The rows the route table holds, each with its rowid; the GUID filter is the same
// comparison the deletes use, so a write reads back exactly the rows it touched.
constexpr const char* kRouteAddresses =
    "select rowid as ROW_ID, GUID, URL, WSDL, WSDL_SERVICE, WSDL_PORT from FS_ADRESS";
// SQLite folds the name itself here, so the table in memory is keyed by the same value that
// kLookupByName compares.
constexpr const char* kRouteStructures =
    "select rowid as ROW_ID, GUID, NAME, lower(NAME) as FOLDED_NAME from FS_STRUCTURE";
constexpr const char* kRouteFilter = " where GUID = :GUID";
constexpr const char* kBrowseTypes = " SELECT * FROM FS_TYPE ";
constexpr const char* kBrowseAddresses = " SELECT * FROM FS_ADRESS ";
constexpr const char* kBrowseStructures = " SELECT * FROM FS_STRUCTURE ";

}  // namespace

SqliteRegistry::SqliteRegistry(std::string path, int cache_size, Log& log) : log_(log) {
  db_.path = std::move(path);
  db_.cache_pages = cache_size;
}

namespace {

FeatureServerAddress AddressOf(const SqlStatement& q) {
  return FeatureServerAddress{
      q.FieldByName("GUID").AsString(),      q.FieldByName("URL").AsString(),
      q.FieldByName("WSDL").AsString(),      q.FieldByName("WSDL_SERVICE").AsString(),
      q.FieldByName("WSDL_PORT").AsString(),
  };
}

// Reads the rows of both opened statements into rows.
void TakeRoutes(SqlStatement& addresses, SqlStatement& structures, RouteRows& rows) {
  for (addresses.First(); !addresses.Eof(); addresses.Next()) {
    // The GUID is kept as a value and not as text, because RouteTable orders and joins by storage
    // class: a GUID of 123 that the column's affinity made an integer sorts before every text.
    rows.addresses[addresses.FieldByName("ROW_ID").Value.Integer()] =
        RouteAddressRow{addresses.FieldByName("GUID").Value, AddressOf(addresses)};
  }
  for (structures.First(); !structures.Eof(); structures.Next()) {
    rows.structures[structures.FieldByName("ROW_ID").Value.Integer()] = RouteStructureRow{
        structures.FieldByName("GUID").Value, structures.FieldByName("NAME").Value,
        structures.FieldByName("FOLDED_NAME").Value};
  }
}

template <typename Map>
std::vector<int64_t> RowIds(const Map& rows) {
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& [rowid, row] : rows) ids.push_back(rowid);
  return ids;
}

}  // namespace

// Returns 0 when the route table is published, the database's own code when Init fails, and 101
// when the rows cannot be read. After 101 no table is published, so lookups go to the database and
// writes commit without building one.
int SqliteRegistry::Open() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Withdrawn first, so that a second Open that fails does not leave lookups answering from rows
    // read earlier.
    PublishRoutes(nullptr);
    if (int r = db_.Init(SqliteRegistryTables(), &log_); r != 0) return r;
  }
  try {
    // Both tables from one transaction, published before any write can follow it.
    Transaction tx(db_, mutex_);
    auto addresses = db_.CreateQuery(kRouteAddresses);
    auto structures = db_.CreateQuery(kRouteStructures);
    tx.OpenSQL(*addresses);
    tx.OpenSQL(*structures);
    RouteRows rows;
    TakeRoutes(*addresses, *structures, rows);
    auto table = std::make_shared<const RouteTable>(std::move(rows));
    tx.Commit([&]() noexcept { PublishRoutes(std::move(table)); });
    return 0;
  } catch (const std::exception& e) {
    log_.Error(e, "DB Utils", "Read the route table");
    return 101;
  }
}

std::shared_ptr<const RouteTable> SqliteRegistry::Routes() const {
  return routes_.Load();
}

void SqliteRegistry::PublishRoutes(std::shared_ptr<const RouteTable> table) noexcept {
  // The old table goes with the last lookup that holds it.
  routes_.Store(std::move(table));
}

// Runs inside the caller's transaction, so it sees that transaction's own uncommitted work: called
// before a delete it yields the rows about to go, called after an insert the rows just written.
RouteRows SqliteRegistry::ReadRoutes(Transaction& tx, const std::string& guid) {
  auto addresses = db_.CreateQuery(std::string(kRouteAddresses) + kRouteFilter);
  auto structures = db_.CreateQuery(std::string(kRouteStructures) + kRouteFilter);
  addresses->SetParam("GUID", guid);
  structures->SetParam("GUID", guid);
  tx.OpenSQL(*addresses);
  tx.OpenSQL(*structures);
  RouteRows rows;
  TakeRoutes(*addresses, *structures, rows);
  return rows;
}

void SqliteRegistry::CommitWithRoutes(Transaction& tx, const RouteChange& change) {
  // Built before the commit: should it fail, nothing is written and the table stays.
  std::shared_ptr<const RouteTable> next;
  // Without a current table, next stays null and the commit publishes nothing, because a table
  // made from this change alone would hide the other rows.
  if (const auto current = Routes()) next = current->Apply(change);
  tx.Commit([&]() noexcept {
    if (next) PublishRoutes(std::move(next));
  });
}

bool SqliteRegistry::Exists(Transaction& tx, const char* sql, const std::string& guid) {
  auto q = db_.CreateQuery(sql);
  q->SetParam("GUID", guid);
  tx.OpenSQL(*q);
  return !q->Eof();
}

RegistrationOutcome SqliteRegistry::Register(
    const FeatureServerRegistration& registration,
    const std::function<std::vector<std::string>()>& structure_names, RegistryCall*) {
  // The existence checks and every insert in one transaction: a refused or failed
  // registration leaves no rows behind, and two registrations of the same instance cannot
  // both pass the check.
  Transaction tx(db_, mutex_);
  if (Exists(tx, kAddressExists, registration.instance_guid)) {
    return RegistrationOutcome::kAlreadyRegistered;
  }
  // Several instances may share a type, so its row is written only when absent; GUID is the
  // primary key there and a second insert would fail.
  if (!Exists(tx, kTypeExists, registration.type_guid)) {
    auto q = db_.CreateQuery(kInsertType);
    q->SetParam("GUID", registration.type_guid);
    q->SetParam("NAME", registration.type_name);
    tx.ExecSQL(*q);
  }
  {
    const FeatureServerAddress& a = registration.address;
    auto q = db_.CreateQuery(kInsertAddress);
    q->SetParam("GUID", registration.instance_guid);
    q->SetParam("URL", a.url);
    q->SetParam("WSDL", a.wsdl);
    q->SetParam("WSDL_SERVICE", a.wsdl_service);
    q->SetParam("WSDL_PORT", a.wsdl_port);
    q->SetParam("TYPE_GUID", registration.type_guid);
    tx.ExecSQL(*q);
  }
  // Asked only after the existence check, so a refused instance is not queried for names. The
  // callback runs while the transaction is open; if it throws, the commit is never reached.
  const std::vector<std::string> names = structure_names();
  if (names.empty()) return RegistrationOutcome::kNoStructures;  // rolled back
  auto q = db_.CreateQuery(kInsertStructure);
  // FS_STRUCTURE has no unique key, so Roads and roads become two rows: StructureNames lists both,
  // while a lookup by either name finds the instance once.
  for (const auto& name : names) {
    q->SetParam("GUID", registration.instance_guid);
    q->SetParam("NAME", name);
    tx.ExecSQL(*q);
  }
  RouteChange change;
  // Read back rather than copied from registration, because SQLite assigns the rowids and may
  // store number-like text as numbers.
  change.written = ReadRoutes(tx, registration.instance_guid);
  CommitWithRoutes(tx, change);
  return RegistrationOutcome::kRegistered;
}

void SqliteRegistry::Remove(const std::string& instance_guid, RegistryCall*) {
  // One transaction, so that neither a registration of the same instance nor a crash can
  // leave structures without an address.
  Transaction tx(db_, mutex_);
  // Has to precede the deletes, which leave nothing to read the rowids from. For an unknown GUID
  // both maps are empty and no route changes.
  const RouteRows gone = ReadRoutes(tx, instance_guid);
  auto q = db_.CreateQuery(kDeleteStructures);
  q->SetParam("GUID", instance_guid);
  tx.ExecSQL(*q);
  // The GUID set above serves this statement too; only the SQL changes.
  q->SetSQL(kDeleteAddress);
  tx.ExecSQL(*q);
  // Runs after the address is gone, since a type that an address still names is kept.
  q->SetSQL(kDeleteUnusedTypes);
  q->ClearParams();
  tx.ExecSQL(*q);
  RouteChange change;
  change.removed_structures = RowIds(gone.structures);
  change.removed_addresses = RowIds(gone.addresses);
  CommitWithRoutes(tx, change);
}

std::vector<std::string> SqliteRegistry::StructureNames(RegistryCall*) {
  if (const auto routes = Routes()) return routes->StructureNames();
  return StructureNamesInDatabase();
}

std::vector<FeatureServerAddress> SqliteRegistry::FindByStructure(const std::string& name) {
  if (const auto routes = Routes()) return routes->FindByStructure(name);
  return FindByStructureInDatabase(name);
}

std::shared_ptr<const std::vector<FeatureServerAddress>> SqliteRegistry::ServingStructure(
    const std::string& name) {
  auto routes = Routes();
  if (!routes) return FeatureServerRegistry::ServingStructure(name);
  // The returned list shares ownership of the table it lies in, so no addresses are copied and it
  // stays valid after a later publish.
  return ServingFrom(std::move(routes), name);
}

std::optional<FeatureServerAddress> SqliteRegistry::FindByInstance(
    const std::string& instance_guid) {
  const auto routes = Routes();
  // The column's affinity can turn number-like text into a number, so 1E5 or 123 is left to
  // SQLite's comparison; 12AB contains a letter that MayReadAsNumber rejects and is looked up in
  // memory as text.
  if (!routes || MayReadAsNumber(instance_guid)) return FindByInstanceInDatabase(instance_guid);
  return routes->FindByInstanceText(instance_guid);
}

std::vector<std::string> SqliteRegistry::StructureNamesInDatabase() {
  auto q = db_.CreateQuery(kListStructures);
  db_.OpenQuery(*q, mutex_);
  std::vector<std::string> names;
  for (; !q->Eof(); q->Next()) names.push_back(q->FieldByName("NAME").AsString());
  return names;
}

std::vector<FeatureServerAddress> SqliteRegistry::FindAll(const char* sql,
                                                          const std::string& param) {
  auto q = db_.CreateQuery(sql);
  q->SetParam("param", param);
  db_.OpenQuery(*q, mutex_);
  std::vector<FeatureServerAddress> found;
  for (; !q->Eof(); q->Next()) found.push_back(AddressOf(*q));
  return found;
}

std::vector<FeatureServerAddress> SqliteRegistry::FindByStructureInDatabase(
    const std::string& name) {
  return FindAll(kLookupByName, name);
}

std::optional<FeatureServerAddress> SqliteRegistry::FindByInstanceInDatabase(
    const std::string& instance_guid) {
  std::vector<FeatureServerAddress> found = FindAll(kLookupByGuid, instance_guid);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

bool SqliteRegistry::Answers() {
  try {
    // Goes past the route table, which would answer even with the file unreachable. Only an
    // exception counts as no answer; whether a row is found does not matter.
    FindByInstanceInDatabase("");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void SqliteRegistry::RegisterOwnStructure(const std::string& own_guid,
                                          const std::string& structure) {
  Transaction tx(db_, mutex_);
  RouteChange change;
  // SQLite may give the new row a rowid just freed. With rows 6 and 7 and 7 deleted, the insert
  // gets 7 again: the change then removes 7 and writes 7, and since Apply erases before it writes,
  // the new row stays.
  change.removed_structures = RowIds(ReadRoutes(tx, own_guid).structures);
  auto q = db_.CreateQuery(kDeleteOwnStructure);
  q->SetParam("PX_GUID", own_guid);
  tx.ExecSQL(*q);
  q->SetSQL(kInsertStructure);
  q->ClearParams();
  q->SetParam("GUID", own_guid);
  q->SetParam("NAME", structure);
  tx.ExecSQL(*q);
  change.written.structures = ReadRoutes(tx, own_guid).structures;
  CommitWithRoutes(tx, change);
}

DataSet SqliteRegistry::StructureTable() {
  // The join drops structures whose GUID has no address or whose type is absent. It runs in the
  // database because the route table holds no types.
  auto q = db_.CreateQuery(kStructureTable);
  db_.OpenQuery(*q, mutex_);
  return q->Rows();
}

DataSet SqliteRegistry::Browse(Table table) {
  const char* sql = table == Table::kTypes       ? kBrowseTypes
                    : table == Table::kAddresses ? kBrowseAddresses
                                                 : kBrowseStructures;
  auto q = db_.CreateQuery(sql);
  db_.OpenQuery(*q, mutex_);
  return q->Rows();
}

}  // namespace px
