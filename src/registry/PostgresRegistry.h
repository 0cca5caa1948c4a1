// pxserver's registry in a PostgreSQL database that several brokers share (db_url). Each
// broker answers its lookups from a route table in memory, as with the SQLite file, and keeps
// that table current from the database:
//
// - Every write (registration, removal, eviction, the broker's own structure) runs in one
//   transaction that also sends NOTIFY px_registry with the instance's GUID; PostgreSQL
//   delivers it, once committed, to every broker that listens.
// - A watcher thread per broker holds a connection of its own that LISTENs. It rereads the
//   rows of the instances named in the notifications (several at once in one query) and
//   publishes the table after them; after its connection was lost and made again it rereads
//   the whole table. The watcher is the only one that publishes a table, so the tables it
//   publishes follow the database's order of commits.
// - A broker's own write asks its watcher for that reread and waits for it, so that an
//   acknowledged registration routes at once through the broker that acknowledged it.
//
// The request path never waits on the database: lookups and the structures list read the
// table. While the database is away the table stays as it was, writes fail (the caller
// answers with its error code), and the watcher tries again with growing pauses.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/PgConnection.h"
#include "logging/Log.h"
#include "registry/FeatureServerRegistry.h"
#include "registry/RouteTable.h"
#include "util/LoopShared.h"

namespace px {

struct PostgresRegistryOptions {
  // Pauses between attempts to connect again: the first, doubled up to the longest.
  std::chrono::milliseconds first_retry{100};
  std::chrono::milliseconds longest_retry{5000};
  // The watcher asks the database for a sign of life after this long without a word, so
  // that a connection that died silently is found out.
  std::chrono::milliseconds ping_interval{1000};
  // How long a write waits for its watcher to publish the table with it.
  std::chrono::milliseconds own_change_wait{2000};
};

class PostgresRegistry final : public FeatureServerRegistry {
 public:
  // conninfo: the libpq connection text (db_url). log must outlive the object.
  PostgresRegistry(std::string conninfo, Log& log, PostgresRegistryOptions options = {});
  ~PostgresRegistry() override;
  PostgresRegistry(const PostgresRegistry&) = delete;
  PostgresRegistry& operator=(const PostgresRegistry&) = delete;

  // Connects, creates the tables that are missing, reads the route table and starts the
  // watcher: 0 ready; 100 no connection could be made; 101 the tables could not be created
  // or read (both logged, the connection text with its password masked).
  int Open();
  // The connection text with its password masked.
  const std::string& ShownName() const { return shown_; }
  // Why the last Open failed, as PostgreSQL or libpq said it (no password in it).
  const std::string& OpenProblem() const { return open_problem_; }

  RegistrationOutcome Register(const FeatureServerRegistration& registration,
                               const std::function<std::vector<std::string>()>& structure_names,
                               RegistryCall* call = nullptr) override;
  void Remove(const std::string& instance_guid, RegistryCall* call = nullptr) override;
  std::vector<std::string> StructureNames(RegistryCall* call = nullptr) override;
  void RegisterOwnStructure(const std::string& own_guid, const std::string& structure) override;
  DataSet StructureTable() override;
  DataSet Browse(Table table) override;
  // The watcher's connection is up: it answered within the last ping interval or two.
  bool Answers() override;
  bool RoutesFromMemory() const override { return true; }
  std::vector<FeatureServerAddress> FindByStructure(const std::string& name) override;
  std::shared_ptr<const std::vector<FeatureServerAddress>> ServingStructure(
      const std::string& name) override;
  std::optional<FeatureServerAddress> FindByInstance(const std::string& instance_guid) override;

  // Whole rereads of the route table so far, the one of Open included.
  std::uint64_t FullReloads() const { return full_reloads_.load(); }

 private:
  // The command connection (made again when it broke), under command_mutex_.
  PgConnection& Command();
  // The command connection with a transaction begun on it; a query on it.
  PgConnection& Begin();
  PgResult Read(const char* sql);
  // Runs write in one transaction that holds the registry's write lock and notifies the
  // instance's change; then has the watcher publish the table with it.
  template <typename Write>
  bool Change(const std::string& instance_guid, Write write);
  // Asks the watcher to reread these instances (none: everything) and waits until it has
  // published the table after them, or lost its connection, or own_change_wait passed.
  void AwaitReread(const std::string& instance_guid);

  void Watch(std::unique_ptr<PgConnection> connection);
  // The watcher's steps, on its own connection.
  void ReadAll(PgConnection& connection);
  void Reread(PgConnection& connection, const std::set<std::string>& guids);
  // Waits for the socket or a wake-up, at most timeout; false on a stop.
  bool WaitForWork(int socket, std::chrono::milliseconds timeout);
  void Wake();
  // Pauses before the next attempt to connect; false on a stop.
  bool Pause(std::chrono::milliseconds pause);

  std::shared_ptr<const RouteTable> Routes() const;
  void Publish(std::shared_ptr<const RouteTable> table);

  const std::string conninfo_;
  const std::string shown_;
  Log& log_;
  const PostgresRegistryOptions options_;
  std::string open_problem_;

  // The connection writes and the window's queries run on, one at a time.
  std::mutex command_mutex_;
  std::unique_ptr<PgConnection> command_;

  // The lookups' table; null until Open read it; each loop reads it through a handle of its own.
  LoopShared<const RouteTable> routes_;

  // What the watcher is asked to reread, and how far it got. Guarded by watch_mutex_.
  std::mutex watch_mutex_;
  std::condition_variable watch_changed_;
  std::set<std::string> wanted_;  // instances to reread
  bool wanted_all_ = false;       // the whole table
  std::uint64_t asked_ = 0;       // requests made
  std::uint64_t done_ = 0;        // requests the published table answers
  bool watching_ = false;         // the watcher's connection is up
  std::string last_error_;        // why it is not
  bool stopping_ = false;
  std::chrono::steady_clock::time_point heard_{};  // the watcher's last word from the server

  // The watcher's own bookkeeping: which route rows belong to which instance (the table is
  // keyed by row numbers the watcher hands out).
  std::map<std::string, std::vector<int64_t>> address_keys_, structure_keys_;
  int64_t next_key_ = 1;

  std::atomic<std::uint64_t> full_reloads_{0};
  int wake_fd_ = -1;  // an eventfd that ends the watcher's wait
  std::thread watcher_;
};

}  // namespace px
