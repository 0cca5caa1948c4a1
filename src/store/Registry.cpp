/*
 * Keeps the registrations of feature servers in three SQLite tables and answers lookups and
 * listings from them. An FS_STRUCTURE row belongs to an address through the instance GUID, and an
 * FS_ADRESS row to its type through TYPE_GUID. The methods that write run their statements inside
 * one Transaction and finish with Commit; those that only read hand their query to OpenQuery
 * together with mutex_. Open has to succeed before the other methods can work.
 */
#include "store/Registry.h"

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
// Finds its types by what FS_ADRESS still refers to, so it has to run after the address row is
// gone.
constexpr const char* kDeleteUnusedTypes =
    "delete from FS_TYPE where GUID not in (select TYPE_GUID from FS_ADRESS)";
constexpr const char* kListStructures = "SELECT distinct NAME FROM FS_STRUCTURE order by NAME";
constexpr const char* kLookupByGuid = "select * from FS_ADRESS where GUID = :param";
// Both sides are lowered, so "Orders" finds a structure stored as "ORDERS". kListStructures does
// not fold case and would list the two spellings separately.
constexpr const char* kLookupByName =
    "select * from FS_ADRESS where GUID in (select GUID from FS_STRUCTURE where lower(NAME) = "
    "lower(:param))";
constexpr const char* kDeleteOwnStructure = "DELETE FROM FS_STRUCTURE WHERE \"GUID\" = :PX_GUID";
// The joins are inner ones: a structure whose GUID has no address row, or whose address names an
// unknown type, does not appear.
constexpr const char* kStructureTable =
    " SELECT S.[NAME] AS STRUCTURE_NAME, S.[GUID] AS FS_GUID, A.[TYPE_GUID] as FS_TYPE_GUID, "
    "T.[NAME] as FS_TYPE_NAME,  A.[URL]  FROM fs_structure S, fs_adress A, fs_TYPE T  where "
    "S.[GUID]= A.[GUID] and T.[GUID] = A.[TYPE_GUID] order by STRUCTURE_NAME; ";
constexpr const char* kBrowseTypes = " SELECT * FROM FS_TYPE ";
constexpr const char* kBrowseAddresses = " SELECT * FROM FS_ADRESS ";
constexpr const char* kBrowseStructures = " SELECT * FROM FS_STRUCTURE ";

}  // namespace

// Only stores the settings. The file is not touched until Open calls Init, which reads both.
SqliteRegistry::SqliteRegistry(std::string path, int cache_size) {
  db_.DB_Path = std::move(path);
  db_.CashSize = cache_size;
}

int SqliteRegistry::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  return db_.Init();
}

// Runs inside the caller's transaction, so what it finds still holds when the caller writes on the
// strength of it.
bool SqliteRegistry::Exists(Transaction& tx, const char* sql, const std::string& guid) {
  auto q = db_.CreateQuery(sql);
  q->SetParam("GUID", guid);
  tx.OpenSQL(*q);
  return !q->Eof();
}

RegistrationOutcome SqliteRegistry::Register(
    const FeatureServerRegistration& registration,
    const std::function<std::vector<std::string>()>& structure_names) {
  // The existence checks and every insert in one transaction: a refused or failed
  // registration leaves no rows behind, and two registrations of the same instance cannot
  // both pass the check.
  Transaction tx(db_, mutex_);
  // The address row alone marks an instance as registered; structure rows under the same GUID do
  // not count.
  if (Exists(tx, kAddressExists, registration.instance_guid)) {
    return RegistrationOutcome::kAlreadyRegistered;
  }
  // Instances share a type row, and the first registration names it. If a type arrives as "Maps"
  // and later as "Charts" with the same GUID, FS_TYPE keeps "Maps".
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
  // By now the type and address rows are pending. An empty list or an exception from the call
  // leaves before Commit, and that is what discards them.
  const std::vector<std::string> names = structure_names();
  if (names.empty()) return RegistrationOutcome::kNoStructures;  // rolled back
  auto q = db_.CreateQuery(kInsertStructure);
  // One query serves the whole list, each round replacing both values. A name given twice makes
  // two rows, since FS_STRUCTURE has no key; StructureNames merges them with distinct.
  for (const auto& name : names) {
    q->SetParam("GUID", registration.instance_guid);
    q->SetParam("NAME", name);
    tx.ExecSQL(*q);
  }
  tx.Commit();
  return RegistrationOutcome::kRegistered;
}

void SqliteRegistry::Remove(const std::string& instance_guid) {
  // One transaction, so that neither a registration of the same instance nor a crash can
  // leave structures without an address.
  Transaction tx(db_, mutex_);
  auto q = db_.CreateQuery(kDeleteStructures);
  q->SetParam("GUID", instance_guid);
  tx.ExecSQL(*q);
  q->SetSQL(kDeleteAddress);
  tx.ExecSQL(*q);
  // Has to follow the address delete, or the type of a last instance would still count as used.
  // The statement has no parameter, so the GUID value is cleared before it runs.
  q->SetSQL(kDeleteUnusedTypes);
  q->ClearParams();
  tx.ExecSQL(*q);
  tx.Commit();
}

std::vector<std::string> SqliteRegistry::StructureNames() {
  auto q = db_.CreateQuery(kListStructures);
  db_.OpenQuery(*q, mutex_);
  std::vector<std::string> names;
  for (; !q->Eof(); q->Next()) names.push_back(q->FieldByName("NAME").AsString());
  return names;
}

std::optional<FeatureServerAddress> SqliteRegistry::FindOne(const char* sql,
                                                            const std::string& param) {
  auto q = db_.CreateQuery(sql);
  q->SetParam("param", param);
  db_.OpenQuery(*q, mutex_);
  // Only the first row is used. The lookups have no order by, so when several instances serve a
  // structure SQLite decides which one is returned.
  if (q->Eof()) return std::nullopt;
  return FeatureServerAddress{
      q->FieldByName("GUID").AsString(),      q->FieldByName("URL").AsString(),
      q->FieldByName("WSDL").AsString(),      q->FieldByName("WSDL_SERVICE").AsString(),
      q->FieldByName("WSDL_PORT").AsString(),
  };
}

std::optional<FeatureServerAddress> SqliteRegistry::FindByStructure(const std::string& name) {
  return FindOne(kLookupByName, name);
}

std::optional<FeatureServerAddress> SqliteRegistry::FindByInstance(
    const std::string& instance_guid) {
  return FindOne(kLookupByGuid, instance_guid);
}

// Replaces the rows in one transaction, so readers never find the broker without its structure. No
// address row is written: StructureNames lists the name, but StructureTable and the address
// lookups show nothing for own_guid unless it also has an address.
void SqliteRegistry::RegisterOwnStructure(const std::string& own_guid,
                                          const std::string& structure) {
  Transaction tx(db_, mutex_);
  auto q = db_.CreateQuery(kDeleteOwnStructure);
  q->SetParam("PX_GUID", own_guid);
  tx.ExecSQL(*q);
  q->SetSQL(kInsertStructure);
  // The delete used PX_GUID and the insert uses GUID and NAME, so the old value must not stay
  // behind.
  q->ClearParams();
  q->SetParam("GUID", own_guid);
  q->SetParam("NAME", structure);
  tx.ExecSQL(*q);
  tx.Commit();
}

DataSet SqliteRegistry::StructureTable() {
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
