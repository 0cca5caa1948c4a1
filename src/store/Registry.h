// The registry of feature servers: which instances are registered, of which type, at which
// address, serving which structures. The operations of both server programs talk to it only
// through FeatureServerRegistry; SqliteRegistry is pxserver's, over its SQLite file, and holds
// every statement on the FS_* tables.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "datapacket/DataSet.h"
#include "store/SqliteDatabase.h"

namespace px {

// Where a registered feature server is reached.
struct FeatureServerAddress {
  std::string instance_guid;
  std::string url;
  std::string wsdl;
  std::string wsdl_service;
  std::string wsdl_port;
};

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

class SqliteRegistry final : public FeatureServerRegistry {
 public:
  // The registry in the SQLite file at path, with SQLite's page cache set to cache_size.
  SqliteRegistry(std::string path, int cache_size);
  SqliteRegistry(const SqliteRegistry&) = delete;
  SqliteRegistry& operator=(const SqliteRegistry&) = delete;

  // Opens the file, creating it and its tables when needed: 0 ready; 100 the file could not
  // be opened; 101 the tables could not be listed or created (both logged).
  int Open();

  RegistrationOutcome Register(
      const FeatureServerRegistration& registration,
      const std::function<std::vector<std::string>()>& structure_names) override;
  void Remove(const std::string& instance_guid) override;
  std::vector<std::string> StructureNames() override;
  std::optional<FeatureServerAddress> FindByStructure(const std::string& name) override;
  std::optional<FeatureServerAddress> FindByInstance(const std::string& instance_guid) override;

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

  // Guards db_'s one connection and every statement made on it. Held for a single statement,
  // or from BEGIN to COMMIT of a transaction; never while a feature server is called.
  std::mutex mutex_;
  SqliteDatabase db_;
};

}  // namespace px
