// ConnectionPool: the pool of SQL Server connections. A fixed set of slots is
// opened once, lowest first, and kept open; each operation borrows one connection and gives
// it back. Filling stops at the first slot that cannot be opened. A connection given back as
// broken (a statement on it failed) is opened again by its next borrower, so a database
// server that restarted, or a registry file put back, is reached again.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/DbConnection.h"
#include "logging/Log.h"

namespace px::desk {

class ConnectionPool {
 public:
  // What a slot looks like from outside: `id` is the slot number of a usable slot, -1 for
  // the slot whose connection failed, 0 for the slots never tried after it; `free` is true
  // while a usable slot can be lent.
  struct SlotState {
    int id;
    bool free;
    bool operator==(const SlotState&) const = default;
  };

  // Fills the pool at once. An empty path gives the bare file name "MSSQL.udl" (resolved
  // against the current folder); a count below 1 gives 10 slots. `params.default_database`
  // becomes each connection's default database.
  // A connection that fails to open is reported to log, which must outlive the pool.
  ConnectionPool(ConnectionParams params, int count, ConnectionOpener opener, Log& log);
  // Disconnects every slot. No lock: the owner destroys the pool after its listeners.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // GetIDConnect: lends the lowest free slot and answers its number, or nothing when every
  // usable slot is lent. Never waits.
  std::optional<int> TryLend();
  // FreeConnect: gives a lent slot back; broken: a statement on its connection failed, and
  // it is opened again before it is used again. A number that is not a lent slot is ignored.
  void GiveBack(int id, bool broken = false);
  // Whether the lent slot's connection was given back broken and not opened again since.
  bool IsBroken(int id) const;
  // Opens the lent slot's connection again, in place of the broken one; false (reported to
  // the log) when the new one cannot be opened: the slot stays broken. Only the borrower of
  // the slot may call it.
  bool Reopen(int id);

  // The connection of a usable slot (null for any other number). Only the borrower of the
  // slot may use it.
  DbConnection* Connection(int id) const;

  int Count() const { return static_cast<int>(slots_.size()); }
  int UsableCount() const { return usable_count_; }
  int LentCount() const;
  std::vector<SlotState> Slots() const;
  const std::string& UdlPath() const { return params_.udl_path; }

 private:
  struct Slot {
    int id = 0;
    bool free = false;
    bool broken = false;
    std::unique_ptr<DbConnection> connection;
  };

  void FillPool();
  // CreateConnection: true when the slot's connection is open; a failure is reported.
  bool OpenSlotConnection(Slot& slot);

  ConnectionParams params_;
  ConnectionOpener opener_;
  Log& log_;
  std::vector<Slot> slots_;  // sized once by FillPool, never resized
  int usable_count_ = 0;
  // Guards `free` and `broken` of every slot and lent_count_.
  mutable std::mutex mutex_;
  int lent_count_ = 0;  // usable slots whose `free` is false
};

}  // namespace px::desk
