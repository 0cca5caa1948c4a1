// pxdesk's registry: the three tables in a SQL Server database, reached over ODBC through a
// pool of connections opened once from a data-link file. Every call borrows one connection
// through a work object, runs its statements there (every value bound as text) and gives the
// connection back when it ends. Lookups ask the database every time: the database may be
// shared with other brokers that register and remove feature servers behind this one's back,
// so a copy kept here would go stale.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "db/ConnectionPool.h"
#include "db/DbConnection.h"
#include "db/WorkDatabase.h"
#include "logging/Log.h"
#include "registry/FeatureServerRegistry.h"

namespace px::desk {

struct SqlServerRegistrySettings {
  std::string udl_path;       // the data-link file
  std::string database_name;  // the work database every connection uses
  int pool_size = 10;         // connections in the pool (below 1: 10)
  // How long a call waits for a pooled connection; then RegistryUnavailableError.
  std::chrono::milliseconds wait_limit{0};
};

class SqlServerRegistry final : public FeatureServerRegistry {
 public:
  // The log must outlive the object.
  SqlServerRegistry(SqlServerRegistrySettings settings, ConnectionOpener opener, Log& log);
  ~SqlServerRegistry() override;

  // Opens the pool at the first call and keeps it: false when its first connection failed
  // (no later call tries again).
  bool OpenPool();
  // The pool, null before OpenPool.
  const ConnectionPool* Pool() const { return pool_.get(); }
  // A work object over the pool, not yet holding a connection (the window's registry view
  // keeps one for the window's life). Its wait for a connection is the settings' limit.
  std::unique_ptr<WorkDatabase> NewWork() const;

  RegistrationOutcome Register(const FeatureServerRegistration& registration,
                               const std::function<std::vector<std::string>()>& structure_names,
                               RegistryCall* call = nullptr) override;
  void Remove(const std::string& instance_guid, RegistryCall* call = nullptr) override;
  std::vector<std::string> StructureNames(RegistryCall* call = nullptr) override;
  void RegisterOwnStructure(const std::string& own_guid, const std::string& structure) override;
  DataSet StructureTable() override;
  DataSet Browse(Table table) override;
  bool Answers() override;
  bool RoutesFromMemory() const override { return false; }
  std::vector<FeatureServerAddress> FindByStructure(const std::string& name) override;
  std::optional<FeatureServerAddress> FindByInstance(const std::string& instance_guid) override;

 private:
  // A work object holding a pooled connection; RegistryUnavailableError when none came.
  std::unique_ptr<WorkDatabase> Borrow(RegistryCall* call) const;
  std::vector<FeatureServerAddress> Addresses(const char* sql, const std::string& name,
                                              const std::string& value);

  const SqlServerRegistrySettings settings_;
  const ConnectionOpener opener_;
  Log& log_;
  std::unique_ptr<ConnectionPool> pool_;  // made by OpenPool, then kept
  // Held by one registration's transaction at a time: two write transactions that meet in
  // SQLite's ODBC driver wait out its whole busy time-out, and SQL Server would pick a
  // victim. The transaction still guards against other servers on the same registry.
  std::mutex registration_mutex_;
};

}  // namespace px::desk
