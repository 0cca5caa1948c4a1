// The registry of feature servers: which instances are registered, of which type, at which
// address, serving which structures. The server object of both programs talks to it only
// through FeatureServerRegistry: pxserver's SQLite file (SqliteRegistry), pxdesk's SQL Server
// database (SqlServerRegistry), and a PostgreSQL database shared by several brokers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "datapacket/DataSet.h"

namespace px {

// Where a registered feature server is reached: a fixed URL, or a WSDL address with service
// and port.
struct FeatureServerAddress {
  std::string instance_guid;
  std::string url;
  std::string wsdl;
  std::string wsdl_service;
  std::string wsdl_port;

  bool operator==(const FeatureServerAddress&) const = default;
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

// No connection to the registry's database could be had (pxdesk's pool had none free within
// its wait, or none opens).
class RegistryUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a registry call ran on, for answers that name it: the pooled connection's slot number
// (pxdesk); -1 for a registry without a pool.
struct RegistryCall {
  int connection = -1;
};

class FeatureServerRegistry {
 public:
  virtual ~FeatureServerRegistry() = default;

  // --- Calls that reach the database. They block; the server runs them on a worker. ---

  // Records the instance, its type (when new) and its structures as one unit: either all of
  // it is written or nothing. structure_names is called once the instance is known to be new
  // (it may throw; nothing is written then). Errors of the database raise.
  virtual RegistrationOutcome Register(
      const FeatureServerRegistration& registration,
      const std::function<std::vector<std::string>()>& structure_names,
      RegistryCall* call = nullptr) = 0;

  // Removes the instance's structures and address, and every type left without an instance,
  // as one unit. An unknown instance is no error.
  virtual void Remove(const std::string& instance_guid, RegistryCall* call = nullptr) = 0;

  // Every distinct structure name, in the database's order of names.
  virtual std::vector<std::string> StructureNames(RegistryCall* call = nullptr) = 0;

  // The broker's own structure row: any earlier rows of own_guid are replaced by one row
  // naming structure.
  virtual void RegisterOwnStructure(const std::string& own_guid, const std::string& structure) = 0;

  // Every structure with its instance, type and URL, ordered by structure name: the broker's
  // own structure and the information page are built from it.
  virtual DataSet StructureTable() = 0;

  // The three tables whole, for the window's grids.
  enum class Table { kTypes, kAddresses, kStructures };
  virtual DataSet Browse(Table table) = 0;

  // True while the database answers a query.
  virtual bool Answers() = 0;

  // --- Routing ---

  // True when the lookups below answer from memory and never block (a route table); false
  // when they ask the database, and the server runs them on a worker.
  virtual bool RoutesFromMemory() const = 0;

  // The instances with a structure row named name (A-Z compared without case), in routing
  // order: the first is the one a request goes to unless a routing policy says otherwise.
  virtual std::vector<FeatureServerAddress> FindByStructure(const std::string& name) = 0;
  // The same list, shared rather than copied: a registry that routes from memory hands out
  // the list it holds (it never changes; a write makes a new one). By default a copy of
  // FindByStructure's.
  virtual std::shared_ptr<const std::vector<FeatureServerAddress>> ServingStructure(
      const std::string& name) {
    return std::make_shared<const std::vector<FeatureServerAddress>>(FindByStructure(name));
  }
  // The instance itself; nullopt when it is not registered.
  virtual std::optional<FeatureServerAddress> FindByInstance(const std::string& instance_guid) = 0;
};

}  // namespace px
