#include "registry/PostgresRegistry.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "registry/RegistryTables.h"
#include "util/Text.h"

namespace px {

namespace {

// Every write of every broker on the registry holds this transaction lock from its first
// statement to its commit, as SQLite's one writer would: a removal's "types left without an
// instance" must not meet a registration of a new instance of such a type half-way.
constexpr const char* kWriteLock = "select pg_advisory_xact_lock(7007700770077007)";
constexpr const char* kChannel = "px_registry";
constexpr const char* kListen = "LISTEN px_registry";
constexpr const char* kNotify = "select pg_notify('px_registry', $1)";
// Longer GUIDs are not sent in a notification (whose payload is bounded); an empty payload
// makes every broker read its whole table again.
constexpr std::size_t kLongestNotifiedGuid = 1000;

// The primary key decides: of two overlapping registrations of one instance exactly one
// inserts its address row.
constexpr const char* kInsertAddress =
    "insert into FS_ADRESS (GUID, URL, WSDL, WSDL_SERVICE, WSDL_PORT, TYPE_GUID) values ($1, $2, "
    "$3, $4, $5, $6) on conflict (GUID) do nothing";
constexpr const char* kInsertType =
    "insert into FS_TYPE (GUID, NAME) values ($1, $2) on conflict (GUID) do nothing";
// Rows in the order of the list, one statement whatever its length.
constexpr const char* kInsertStructures =
    "insert into FS_STRUCTURE (GUID, NAME) select $1, name from unnest($2::text[]) with "
    "ordinality as list(name, position) order by position";
constexpr const char* kDeleteStructures = "delete from FS_STRUCTURE where GUID = $1";
constexpr const char* kDeleteAddress = "delete from FS_ADRESS where GUID = $1";
constexpr const char* kDeleteUnusedTypes =
    "delete from FS_TYPE where GUID not in (select TYPE_GUID from FS_ADRESS)";
constexpr const char* kStructureTable =
    "select S.NAME, S.GUID, A.TYPE_GUID, T.NAME, A.URL from FS_STRUCTURE S, FS_ADRESS A, FS_TYPE "
    "T where S.GUID = A.GUID and T.GUID = A.TYPE_GUID order by S.NAME, S.GUID";
// The rows the route table holds, both tables in one statement (one snapshot).
constexpr const char* kRouteRows =
    "select 'A', GUID, URL, WSDL, WSDL_SERVICE, WSDL_PORT from FS_ADRESS%s union all select 'S', "
    "GUID, NAME, null, null, null from FS_STRUCTURE%s";
constexpr const char* kRouteFilter = " where GUID = any($1::text[])";
constexpr const char* kBrowseTypes = "select * from FS_TYPE";
constexpr const char* kBrowseAddresses = "select * from FS_ADRESS";
constexpr const char* kBrowseStructures = "select * from FS_STRUCTURE";

// The columns of the broker's own structure as the SQLite file describes them, so that the
// data packet of PX_FEATURE_SERVERS_LIST is the same whichever database holds the rows.
constexpr const char* kStructureTableColumns[] = {"STRUCTURE_NAME", "FS_GUID", "FS_TYPE_GUID",
                                                  "FS_TYPE_NAME", "URL"};
constexpr int kDeclaredTextLength = 100;

// The watcher's queries answer within this, or its connection is taken for lost.
constexpr std::chrono::milliseconds kWatchAnswerTimeout{5000};
// Writes wait this long for the server before they fail.
constexpr std::chrono::milliseconds kCommandAnswerTimeout{30000};

std::string RouteRowsSql(bool filtered) {
  const std::string filter = filtered ? kRouteFilter : "";
  std::string sql = kRouteRows;
  for (std::size_t at = sql.find("%s"); at != std::string::npos; at = sql.find("%s"))
    sql.replace(at, 2, filter);
  return sql;
}

// A connection is made with a bounded wait and TCP keep-alive probes; db_url may say
// otherwise.
const std::vector<std::pair<std::string, std::string>>& ConnectDefaults() {
  static const std::vector<std::pair<std::string, std::string>> defaults = {
      {"connect_timeout", "5"},
      {"keepalives_idle", "10"},
      {"keepalives_interval", "3"},
      {"keepalives_count", "3"},
  };
  return defaults;
}

FieldValue ValueAt(const PgResult& r, int row, int column) {
  if (r.IsNull(row, column)) return FieldValue();
  return FieldValue(r.Text(row, column));
}

DataSet RowsOf(const PgResult& r, std::vector<FieldDef> fields) {
  DataSet data;
  data.Fields = std::move(fields);
  data.Rows.reserve(static_cast<std::size_t>(r.Rows()));
  for (int row = 0; row < r.Rows(); ++row) {
    DataRow values;
    values.reserve(data.Fields.size());
    for (int c = 0; c < r.Columns(); ++c) values.push_back(ValueAt(r, row, c));
    data.Rows.push_back(std::move(values));
  }
  return data;
}

FieldDef TextField(std::string name) {
  FieldDef d;
  d.Name = std::move(name);
  d.DataType = FieldType::kWideString;
  d.Size = kDeclaredTextLength;
  d.DeclType = "string(100)";
  return d;
}

}  // namespace

PostgresRegistry::PostgresRegistry(std::string conninfo, Log& log, PostgresRegistryOptions options)
    : conninfo_(std::move(conninfo)),
      shown_(MaskedConnectionText(conninfo_)),
      log_(log),
      options_(options) {}

PostgresRegistry::~PostgresRegistry() {
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    stopping_ = true;
  }
  watch_changed_.notify_all();
  Wake();
  if (watcher_.joinable()) watcher_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

int PostgresRegistry::Open() {
  std::unique_ptr<PgConnection> watch;
  try {
    std::lock_guard<std::mutex> lock(command_mutex_);
    command_ = std::make_unique<PgConnection>(conninfo_, ConnectDefaults());
    command_->SetAnswerTimeout(kCommandAnswerTimeout);
    watch = std::make_unique<PgConnection>(conninfo_, ConnectDefaults());
    watch->SetAnswerTimeout(kWatchAnswerTimeout);
  } catch (const std::exception& e) {
    open_problem_ = e.what();
    log_.Error(e, "DB Utils", "Create SQL connection");
    log_.Note("Путь к базе данных: " + LogText(shown_), 0);
    return 100;
  }
  try {
    {
      // Several brokers may start at once on an empty database.
      std::lock_guard<std::mutex> lock(command_mutex_);
      PgTransaction tx(*command_);
      command_->Exec(kWriteLock);
      for (const PostgresTable& table : PostgresRegistryTables()) command_->Exec(table.statement);
      tx.Commit();
    }
    // Listening before the first read: a change committed in between is heard.
    watch->Exec(kListen);
    ReadAll(*watch);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    {
      std::lock_guard<std::mutex> lock(watch_mutex_);
      watching_ = true;
      heard_ = std::chrono::steady_clock::now();
    }
    watcher_ = std::thread([this, first = watch.release()]() mutable {
      std::unique_ptr<PgConnection> connection(first);
      Watch(std::move(connection));
    });
  } catch (const std::exception& e) {
    open_problem_ = e.what();
    log_.Error(e, "DB Utils", "Create SQL connection");
    log_.Note("Путь к базе данных: " + LogText(shown_), 0);
    return 101;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Writes

PgConnection& PostgresRegistry::Command() {
  if (command_ && !command_->Broken()) return *command_;
  command_.reset();
  {
    // While the watcher cannot reach the database, a write does not try on its own: the
    // watcher's pauses between attempts spare a database that is coming back.
    std::lock_guard<std::mutex> lock(watch_mutex_);
    if (!watching_) {
      throw PgError("no connection to the registry database " + shown_ +
                    (last_error_.empty() ? std::string() : ": " + last_error_));
    }
  }
  command_ = std::make_unique<PgConnection>(conninfo_, ConnectDefaults());
  command_->SetAnswerTimeout(kCommandAnswerTimeout);
  return *command_;
}

PgConnection& PostgresRegistry::Begin() {
  PgConnection* c = &Command();
  try {
    c->Exec("BEGIN");
  } catch (const PgError&) {
    // A connection the server closed while it was idle (a restart, an administrator) is
    // found out only now; nothing was done on it, so a new one may do it.
    if (!c->Broken()) throw;
    c = &Command();
    c->Exec("BEGIN");
  }
  return *c;
}

PgResult PostgresRegistry::Read(const char* sql) {
  try {
    return Command().Exec(sql);
  } catch (const PgError&) {
    if (!command_ || !command_->Broken()) throw;
    return Command().Exec(sql);
  }
}

template <typename Write>
bool PostgresRegistry::Change(const std::string& instance_guid, Write write) {
  bool committed = false;
  {
    std::lock_guard<std::mutex> lock(command_mutex_);
    PgConnection& c = Begin();
    PgTransaction tx(c, PgTransaction::kBegun);
    c.Exec(kWriteLock);
    // write says whether it changed anything to keep; it raises to undo what it did.
    if (write(c)) {
      c.Exec(kNotify, {instance_guid.size() <= kLongestNotifiedGuid ? instance_guid : ""});
      tx.Commit();
      committed = true;
    }
  }
  if (committed) AwaitReread(instance_guid);
  return committed;
}

void PostgresRegistry::AwaitReread(const std::string& instance_guid) {
  std::unique_lock<std::mutex> lock(watch_mutex_);
  // A watcher that is not connected reads the whole table once it is back.
  if (!watching_ || stopping_) return;
  if (instance_guid.size() <= kLongestNotifiedGuid) {
    wanted_.insert(instance_guid);
  } else {
    wanted_all_ = true;
  }
  const std::uint64_t ticket = ++asked_;
  lock.unlock();
  Wake();
  lock.lock();
  watch_changed_.wait_for(lock, options_.own_change_wait,
                          [&] { return done_ >= ticket || !watching_ || stopping_; });
}

RegistrationOutcome PostgresRegistry::Register(
    const FeatureServerRegistration& registration,
    const std::function<std::vector<std::string>()>& structure_names, RegistryCall*) {
  RegistrationOutcome outcome = RegistrationOutcome::kNoStructures;
  Change(registration.instance_guid, [&](PgConnection& c) {
    const FeatureServerAddress& a = registration.address;
    // An instance registered already (by any broker) keeps its rows: nothing is written.
    if (c.Exec(kInsertAddress, {registration.instance_guid, a.url, a.wsdl, a.wsdl_service,
                                a.wsdl_port, registration.type_guid})
            .Affected() == 0) {
      outcome = RegistrationOutcome::kAlreadyRegistered;
      return false;
    }
    c.Exec(kInsertType, {registration.type_guid, registration.type_name});
    const std::vector<std::string> names = structure_names();
    if (names.empty()) return false;  // rolled back
    c.Exec(kInsertStructures, {registration.instance_guid, PgTextArray(names)});
    outcome = RegistrationOutcome::kRegistered;
    return true;
  });
  return outcome;
}

void PostgresRegistry::Remove(const std::string& instance_guid, RegistryCall*) {
  Change(instance_guid, [&](PgConnection& c) {
    // An instance already gone (a feature server that failed many calls at once is evicted by
    // each of them) changes nothing: no commit, and no broker rereads it.
    const long long removed = c.Exec(kDeleteStructures, {instance_guid}).Affected() +
                              c.Exec(kDeleteAddress, {instance_guid}).Affected();
    if (removed == 0) return false;
    c.Exec(kDeleteUnusedTypes);
    return true;
  });
}

void PostgresRegistry::RegisterOwnStructure(const std::string& own_guid,
                                            const std::string& structure) {
  Change(own_guid, [&](PgConnection& c) {
    c.Exec(kDeleteStructures, {own_guid});
    c.Exec(kInsertStructures, {own_guid, PgTextArray({structure})});
    return true;
  });
}

// ---------------------------------------------------------------------------------------
// Reads

std::shared_ptr<const RouteTable> PostgresRegistry::Routes() const {
  return routes_.Load();
}

void PostgresRegistry::Publish(std::shared_ptr<const RouteTable> table) {
  // The old table goes with the last lookup that holds it.
  routes_.Store(std::move(table));
}

std::vector<std::string> PostgresRegistry::StructureNames(RegistryCall*) {
  const auto routes = Routes();
  if (!routes) throw std::logic_error("the registry is not open");
  return routes->StructureNames();
}

std::vector<FeatureServerAddress> PostgresRegistry::FindByStructure(const std::string& name) {
  const auto routes = Routes();
  if (!routes) throw std::logic_error("the registry is not open");
  return routes->FindByStructure(name);
}

std::shared_ptr<const std::vector<FeatureServerAddress>> PostgresRegistry::ServingStructure(
    const std::string& name) {
  auto routes = Routes();
  if (!routes) throw std::logic_error("the registry is not open");
  return ServingFrom(std::move(routes), name);
}

std::optional<FeatureServerAddress> PostgresRegistry::FindByInstance(
    const std::string& instance_guid) {
  const auto routes = Routes();
  if (!routes) throw std::logic_error("the registry is not open");
  // Every GUID here is a text compared as text, number-like or not.
  return routes->FindByInstanceText(instance_guid);
}

DataSet PostgresRegistry::StructureTable() {
  std::lock_guard<std::mutex> lock(command_mutex_);
  PgResult r = Read(kStructureTable);
  std::vector<FieldDef> fields;
  for (const char* name : kStructureTableColumns) fields.push_back(TextField(name));
  return RowsOf(r, std::move(fields));
}

DataSet PostgresRegistry::Browse(Table table) {
  const char* sql = table == Table::kTypes       ? kBrowseTypes
                    : table == Table::kAddresses ? kBrowseAddresses
                                                 : kBrowseStructures;
  std::lock_guard<std::mutex> lock(command_mutex_);
  PgResult r = Read(sql);
  std::vector<FieldDef> fields;
  for (int c = 0; c < r.Columns(); ++c) fields.push_back(TextField(ToUpperAscii(r.ColumnName(c))));
  return RowsOf(r, std::move(fields));
}

bool PostgresRegistry::Answers() {
  std::lock_guard<std::mutex> lock(watch_mutex_);
  return watching_ && std::chrono::steady_clock::now() - heard_ < 3 * options_.ping_interval;
}

// ---------------------------------------------------------------------------------------
// The watcher

namespace {

// Route rows of a result of kRouteRows, each under a new key; keys records them by GUID.
void TakeRows(const PgResult& r, RouteRows& rows, int64_t& next_key,
              std::map<std::string, std::vector<int64_t>>& address_keys,
              std::map<std::string, std::vector<int64_t>>& structure_keys) {
  for (int row = 0; row < r.Rows(); ++row) {
    const FieldValue guid = ValueAt(r, row, 1);
    const int64_t key = next_key++;
    if (r.Text(row, 0) == "A") {
      rows.addresses[key] = RouteAddressRow{
          guid, FeatureServerAddress{guid.AsString(), r.Text(row, 2), r.Text(row, 3),
                                     r.Text(row, 4), r.Text(row, 5)}};
      if (!guid.IsNull()) address_keys[guid.Bytes()].push_back(key);
    } else {
      const FieldValue name = ValueAt(r, row, 2);
      rows.structures[key] = RouteStructureRow{
          guid, name, name.IsNull() ? FieldValue() : FieldValue(ToLowerAscii(name.Bytes()))};
      if (!guid.IsNull()) structure_keys[guid.Bytes()].push_back(key);
    }
  }
}

}  // namespace

void PostgresRegistry::ReadAll(PgConnection& connection) {
  PgResult r = connection.Exec(RouteRowsSql(false));
  RouteRows rows;
  address_keys_.clear();
  structure_keys_.clear();
  TakeRows(r, rows, next_key_, address_keys_, structure_keys_);
  Publish(std::make_shared<const RouteTable>(std::move(rows)));
  ++full_reloads_;
}

void PostgresRegistry::Reread(PgConnection& connection, const std::set<std::string>& guids) {
  PgResult r = connection.Exec(RouteRowsSql(true),
                               {PgTextArray(std::vector<std::string>(guids.begin(), guids.end()))});
  RouteChange change;
  for (const std::string& guid : guids) {
    if (auto it = address_keys_.find(guid); it != address_keys_.end()) {
      change.removed_addresses.insert(change.removed_addresses.end(), it->second.begin(),
                                      it->second.end());
      address_keys_.erase(it);
    }
    if (auto it = structure_keys_.find(guid); it != structure_keys_.end()) {
      change.removed_structures.insert(change.removed_structures.end(), it->second.begin(),
                                       it->second.end());
      structure_keys_.erase(it);
    }
  }
  TakeRows(r, change.written, next_key_, address_keys_, structure_keys_);
  Publish(Routes()->Apply(change));
}

void PostgresRegistry::Wake() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

bool PostgresRegistry::WaitForWork(int socket, std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {socket, POLLIN, 0}};
  const int ready = ::poll(fds, 2, static_cast<int>(timeout.count()));
  if (ready > 0 && (fds[0].revents & POLLIN)) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
  }
  std::lock_guard<std::mutex> lock(watch_mutex_);
  return !stopping_;
}

bool PostgresRegistry::Pause(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(watch_mutex_);
  return !watch_changed_.wait_for(lock, pause, [this] { return stopping_; });
}

void PostgresRegistry::Watch(std::unique_ptr<PgConnection> connection) {
  std::chrono::milliseconds pause = options_.first_retry;
  bool lost = false;  // the loss is logged; the return will be
  for (;;) {
    if (!connection) {
      std::uint64_t ticket = 0;
      try {
        auto fresh = std::make_unique<PgConnection>(conninfo_, ConnectDefaults());
        fresh->SetAnswerTimeout(kWatchAnswerTimeout);
        fresh->Exec(kListen);
        {
          std::lock_guard<std::mutex> lock(watch_mutex_);
          wanted_.clear();
          wanted_all_ = false;
          ticket = asked_;
        }
        // What changed while nobody listened is known only to the tables themselves.
        ReadAll(*fresh);
        connection = std::move(fresh);
      } catch (const std::exception& e) {
        {
          std::lock_guard<std::mutex> lock(watch_mutex_);
          last_error_ = e.what();
        }
        if (!lost) log_.Error(e, "DB Utils", "Registry database " + LogText(shown_));
        lost = true;
        if (!Pause(pause)) return;
        pause = std::min(pause * 2, options_.longest_retry);
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(watch_mutex_);
        watching_ = true;
        heard_ = std::chrono::steady_clock::now();
        done_ = std::max(done_, ticket);
        last_error_.clear();
      }
      watch_changed_.notify_all();
      pause = options_.first_retry;
      if (lost) {
        log_.Note("The registry database " + LogText(shown_) +
                  " answers again; the route table was read anew");
      }
      lost = false;
    }

    if (!WaitForWork(connection->Socket(), options_.ping_interval)) return;
    try {
      if (!connection->ConsumeInput()) throw PgError(connection->ErrorMessage());
      std::set<std::string> guids;
      bool all = false;
      while (auto n = connection->NextNotification()) {
        if (n->channel != kChannel) continue;
        if (n->payload.empty()) {
          all = true;
        } else {
          guids.insert(std::move(n->payload));
        }
      }
      std::uint64_t ticket = 0;
      bool quiet = false;
      {
        std::lock_guard<std::mutex> lock(watch_mutex_);
        guids.merge(wanted_);
        wanted_.clear();
        all = all || wanted_all_;
        wanted_all_ = false;
        ticket = asked_;
        quiet = std::chrono::steady_clock::now() - heard_ >= options_.ping_interval;
      }
      if (all) {
        ReadAll(*connection);
      } else if (!guids.empty()) {
        Reread(*connection, guids);
      } else if (quiet) {
        connection->Exec("select 1");
      }
      {
        std::lock_guard<std::mutex> lock(watch_mutex_);
        if (all || !guids.empty() || quiet) heard_ = std::chrono::steady_clock::now();
        done_ = std::max(done_, ticket);
      }
      watch_changed_.notify_all();
    } catch (const std::exception& e) {
      connection.reset();
      {
        std::lock_guard<std::mutex> lock(watch_mutex_);
        watching_ = false;
        last_error_ = e.what();
      }
      watch_changed_.notify_all();
      log_.Error(e, "DB Utils", "Registry database " + LogText(shown_));
      lost = true;
    }
  }
}

}  // namespace px
