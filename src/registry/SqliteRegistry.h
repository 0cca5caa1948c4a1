// The registry of feature servers: which instances are registered, of which type, at which
// address, serving which structures. The operations of both server programs talk to it only
// through FeatureServerRegistry; SqliteRegistry is pxserver's, over its SQLite file, and holds
// every statement on the FS_* tables.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "datapacket/DataSet.h"
#include "registry/RouteTable.h"
#include "db/SqliteDatabase.h"

namespace px {

// A registration as the registry stores it (decoded texts).
struct FeatureServerRegistration {
  std::string instance_guid;
  std::string type_guid;
  std::string type_name;
  FeatureServerAddress address;  // address.instance_guid is not used
};

enum class RegistrationOutcome {
  kRegistered,
  kAlreadyRegistered,  // the instance has an address already; nothing written
  kNoStructures,       // the structure list named none; nothing written
};

class FeatureServerRegistry {
 public:
  virtual ~FeatureServerRegistry() = default;

  // Records the instance, its type (when new) and its structures as one unit: either all of
  // it is written or nothing. structure_names is called once the instance is known to be new
  // (it may throw; nothing is written then). Errors of the database raise.
  virtual RegistrationOutcome Register(
      const FeatureServerRegistration& registration,
      const std::function<std::vector<std::string>()>& structure_names) = 0;

  // Removes the instance's structures and address, and every type left without an instance,
  // as one unit. An unknown instance is no error.
  virtual void Remove(const std::string& instance_guid) = 0;

  // Every distinct structure name, in the database's order of names.
  virtual std::vector<std::string> StructureNames() = 0;

  // The first instance serving the structure (names compared with A-Z folded), or the
  // instance itself; nullopt when none.
  virtual std::optional<FeatureServerAddress> FindByStructure(const std::string& name) = 0;
  virtual std::optional<FeatureServerAddress> FindByInstance(const std::string& instance_guid) = 0;
};

// Routing never reads the file: the lookups are answered by a RouteTable read once at Open and
// replaced by each write when its transaction commits. The file stays the record; pxserver is
// its only writer, and every write goes through this object.
class SqliteRegistry final : public FeatureServerRegistry {
 public:
  // The registry in the SQLite file at path, with SQLite's page cache set to cache_size.
  SqliteRegistry(std::string path, int cache_size);
  SqliteRegistry(const SqliteRegistry&) = delete;
  SqliteRegistry& operator=(const SqliteRegistry&) = delete;

  // Opens the file, creating it and its tables when needed, and reads the route table: 0
  // ready; 100 the file could not be opened; 101 the tables could not be listed, created or
  // read (both logged).
  int Open();

  RegistrationOutcome Register(
      const FeatureServerRegistration& registration,
      const std::function<std::vector<std::string>()>& structure_names) override;
  void Remove(const std::string& instance_guid) override;
  std::vector<std::string> StructureNames() override;
  std::optional<FeatureServerAddress> FindByStructure(const std::string& name) override;
  std::optional<FeatureServerAddress> FindByInstance(const std::string& instance_guid) override;

  // The same lookups asked of the file itself. FindByInstance uses it for a number-like text,
  // which SQLite compares with the numbers it stored; the tests compare both answers.
  std::vector<std::string> StructureNamesInDatabase();
  std::optional<FeatureServerAddress> FindByStructureInDatabase(const std::string& name);
  std::optional<FeatureServerAddress> FindByInstanceInDatabase(const std::string& instance_guid);

  // The broker's own structure row: any earlier rows of own_guid are replaced by one row
  // naming structure.
  void RegisterOwnStructure(const std::string& own_guid, const std::string& structure);

  // Every structure with its instance, type and URL, ordered by structure name: the self-
  // answered structure and the information page are built from it.
  DataSet StructureTable();

  // The three tables whole, for the window's grids.
  enum class Table { kTypes, kAddresses, kStructures };
  DataSet Browse(Table table);

 private:
  std::optional<FeatureServerAddress> FindOne(const char* sql, const std::string& param);
  bool Exists(Transaction& tx, const char* sql, const std::string& guid);
  // The rows of both tables whose GUID equals guid as SQLite compares it, inside tx.
  RouteRows ReadRoutes(Transaction& tx, const std::string& guid);
  // Commits tx and, once the commit went through, publishes the table after change.
  void CommitWithRoutes(Transaction& tx, const RouteChange& change);
  std::shared_ptr<const RouteTable> Routes() const;
  void PublishRoutes(std::shared_ptr<const RouteTable> table) noexcept;

  // Guards db_'s one connection and every statement made on it. Held for a single statement,
  // or from BEGIN to COMMIT of a transaction; never while a feature server is called. Writers
  // publish routes_ under it, so each new table starts from the one before.
  std::mutex mutex_;
  SqliteDatabase db_;

  // The lookups' table; null until Open has read it (the lookups then ask the file). Held
  // only to copy or swap the pointer: lookups share it and never wait on a transaction.
  mutable std::shared_mutex routes_mutex_;
  std::shared_ptr<const RouteTable> routes_;
};

}  // namespace px
