// pxserver's registry: its SQLite file, with every statement on the FS_* tables, and the
// route table in memory its lookups are answered from.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "datapacket/DataSet.h"
#include "db/SqliteDatabase.h"
#include "logging/Log.h"
#include "registry/FeatureServerRegistry.h"
#include "registry/RouteTable.h"
#include "util/LoopShared.h"

namespace px {

// Routing never reads the file: the lookups are answered by a RouteTable read once at Open and
// replaced by each write when its transaction commits. The file stays the record; pxserver is
// its only writer, and every write goes through this object.
class SqliteRegistry final : public FeatureServerRegistry {
 public:
  // The registry in the SQLite file at path, with SQLite's page cache set to cache_size;
  // failures to open it are reported to log, which must outlive the object.
  SqliteRegistry(std::string path, int cache_size, Log& log);
  SqliteRegistry(const SqliteRegistry&) = delete;
  SqliteRegistry& operator=(const SqliteRegistry&) = delete;

  // Opens the file, creating it and its tables when needed, and reads the route table: 0
  // ready; 100 the file could not be opened; 101 the tables could not be listed, created or
  // read (both logged).
  int Open();

  RegistrationOutcome Register(const FeatureServerRegistration& registration,
                               const std::function<std::vector<std::string>()>& structure_names,
                               RegistryCall* call = nullptr) override;
  void Remove(const std::string& instance_guid, RegistryCall* call = nullptr) override;
  std::vector<std::string> StructureNames(RegistryCall* call = nullptr) override;
  void RegisterOwnStructure(const std::string& own_guid, const std::string& structure) override;
  DataSet StructureTable() override;
  DataSet Browse(Table table) override;
  // A lookup by key in the file itself (the route table would answer without it) reads the
  // file's header and one index page: cheap, and it fails once the file is no database.
  bool Answers() override;
  bool RoutesFromMemory() const override { return true; }
  std::vector<FeatureServerAddress> FindByStructure(const std::string& name) override;
  std::shared_ptr<const std::vector<FeatureServerAddress>> ServingStructure(
      const std::string& name) override;
  std::optional<FeatureServerAddress> FindByInstance(const std::string& instance_guid) override;

  // The same lookups asked of the file itself. FindByInstance uses it for a number-like text,
  // which SQLite compares with the numbers it stored; the tests compare both answers.
  std::vector<std::string> StructureNamesInDatabase();
  std::vector<FeatureServerAddress> FindByStructureInDatabase(const std::string& name);
  std::optional<FeatureServerAddress> FindByInstanceInDatabase(const std::string& instance_guid);

 private:
  std::vector<FeatureServerAddress> FindAll(const char* sql, const std::string& param);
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
  Log& log_;
  std::mutex mutex_;
  SqliteDatabase db_;

  // The lookups' table; null until Open has read it (the lookups then ask the file). Lookups
  // share it and never wait on a transaction; each loop reads it through a handle of its own.
  LoopShared<const RouteTable> routes_;
};

}  // namespace px
