#include "db/ConnectionPool.h"

#include <stdexcept>

#include "logging/Log.h"

namespace px::desk {

// A count below 1 gives 10 slots. Failing to connect does not throw std::exception errors out of
// here; the pool is then built with fewer usable slots, or none.
ConnectionPool::ConnectionPool(ConnectionParams params, int count, ConnectionOpener opener,
                               Log& log)
    : params_(std::move(params)), opener_(std::move(opener)), log_(log) {
  if (params_.udl_path.empty()) params_.udl_path = "MSSQL.udl";
  slots_.resize(static_cast<size_t>(count < 1 ? 10 : count));
  FillPool();
}

ConnectionPool::~ConnectionPool() {
  for (Slot& slot : slots_) {
    slot.id = -1;
    slot.free = false;
    try {
      slot.connection.reset();
    } catch (...) {
      // A connection that fails to close is gone either way.
    }
  }
}

void ConnectionPool::FillPool() {
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    // A slot that fails may still hold a connection object that is not connected; the id of -1
    // makes Connection return null for it.
    if (!OpenSlotConnection(slot)) {
      slot.id = -1;
      slot.free = false;
      // The slots after a failed one are never tried: the server is most likely unreachable.
      break;
    }
    slot.id = static_cast<int>(i);
    slot.free = true;
    ++usable_count_;
  }
}

// A missing opener is thrown inside the try so that it is logged like other failures. A connection
// that comes back unconnected gives false without a log entry.
bool ConnectionPool::OpenSlotConnection(Slot& slot) {
  try {
    if (!opener_) throw std::logic_error("No way to open a connection was given to the pool");
    slot.connection = opener_(params_);
    return slot.connection && slot.connection->Connected();
  } catch (const std::exception& e) {
    log_.Error(e, "DB pooling", "Create MS SQL connection");
    return false;
  }
}

// Does not wait: with nothing free the caller gets no value at once. The first free slot is taken,
// so low numbers are reused most.
std::optional<int> ConnectionPool::TryLend() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lent_count_ >= Count()) return std::nullopt;
  for (Slot& slot : slots_) {
    if (slot.free) {
      slot.free = false;
      ++lent_count_;
      return slot.id;
    }
  }
  return std::nullopt;
}

void ConnectionPool::GiveBack(int id, bool broken) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (id < 0 || id >= Count()) return;
  Slot& slot = slots_[static_cast<size_t>(id)];
  // Only a lent, usable slot comes back; a second return would break the count.
  if (slot.id != id || slot.free || !slot.connection) return;
  slot.free = true;
  slot.broken = slot.broken || broken;
  --lent_count_;
}

bool ConnectionPool::IsBroken(int id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (id < 0 || id >= Count()) return false;
  return slots_[static_cast<size_t>(id)].broken;
}

bool ConnectionPool::Reopen(int id) {
  if (id < 0 || id >= Count() || slots_[static_cast<size_t>(id)].id != id) return false;
  // The slot is lent to the caller: nobody else uses its connection meanwhile.
  Slot& slot = slots_[static_cast<size_t>(id)];
  std::unique_ptr<DbConnection> fresh;
  try {
    if (!opener_) throw std::logic_error("No way to open a connection was given to the pool");
    fresh = opener_(params_);
    if (!fresh || !fresh->Connected())
      throw std::runtime_error("The connection to the database server is not open");
  } catch (const std::exception& e) {
    log_.Error(e, "DB pooling", "Create MS SQL connection");
    return false;
  }
  try {
    slot.connection.reset();
  } catch (...) {
    // A broken connection that fails to close is gone either way.
  }
  slot.connection = std::move(fresh);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    slot.broken = false;
  }
  log_.Note("[WARNING] Connection " + std::to_string(id) +
            " of the pool failed and was opened again");
  return true;
}

// The pool keeps ownership of the connection. Whether the slot is lent is not checked, so callers
// should pass only a number they got from TryLend and have not yet given back.
DbConnection* ConnectionPool::Connection(int id) const {
  if (id < 0 || id >= Count()) return nullptr;
  const Slot& slot = slots_[static_cast<size_t>(id)];
  return slot.id == id ? slot.connection.get() : nullptr;
}

int ConnectionPool::LentCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lent_count_;
}

std::vector<ConnectionPool::SlotState> ConnectionPool::Slots() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<SlotState> states;
  states.reserve(slots_.size());
  for (const Slot& slot : slots_) states.push_back({slot.id, slot.free});
  return states;
}

}  // namespace px::desk
