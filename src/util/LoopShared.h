// A value that the requests of every event loop read, and that is replaced only now and then
// (the registry, the feature-server client, the routing table): read from the loops without
// them writing to memory that the other loops write too.
//
// A std::shared_ptr copied on many processors at once makes each of them write the same
// reference count, and an std::atomic<std::shared_ptr> takes a lock besides: the cache line
// moves from processor to processor on every request. Here each loop thread keeps a handle of
// its own on the current value, with a reference count that only it writes; the copies it
// hands out keep the value alive (through the handle) as any copy would. A thread that is no
// loop's takes the value under a lock, and so does a loop once per value stored.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace px {

// Marks the thread that creates it as an event loop's until it is destroyed; then the handles
// the thread keeps are given up (and with the thread's end, should it end first).
class LoopThreadMark {
 public:
  LoopThreadMark();
  ~LoopThreadMark();
  LoopThreadMark(const LoopThreadMark&) = delete;
  LoopThreadMark& operator=(const LoopThreadMark&) = delete;

  static bool OnLoopThread();
};

// A number never handed out twice in the process: what a stored value is known by.
std::uint64_t NextLoopSharedVersion();
// Has clear called when the mark of the calling thread goes; false when the thread has no room
// for one more. ForgetLoopThreadClear takes it back (what clear empties is gone itself).
bool ClearWithLoopThreadMark(void (*clear)());
void ForgetLoopThreadClear(void (*clear)());

template <typename T>
class LoopShared {
 public:
  LoopShared() = default;
  explicit LoopShared(std::shared_ptr<T> value) { Store(std::move(value)); }
  LoopShared(const LoopShared&) = delete;
  LoopShared& operator=(const LoopShared&) = delete;

  void Store(std::shared_ptr<T> value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      value.swap(value_);
      version_.store(NextLoopSharedVersion(), std::memory_order_release);
    }
    // The value stored before goes here, outside the lock, unless someone still holds it.
  }

  std::shared_ptr<T> Load() const {
    if (!LoopThreadMark::OnLoopThread()) return Current();
    KeptList& list = KeptOnThisThread();
    if (!list.cleared_with_mark) return Current();
    const std::uint64_t version = version_.load(std::memory_order_acquire);
    std::vector<Kept>& kept = list.entries;
    for (Kept& k : kept) {
      if (k.owner != this) continue;
      // A version belongs to one store of one object: an object made again at this address
      // has versions of its own.
      if (k.version != version) k = Keep();
      return k.handle;
    }
    kept.push_back(Keep());
    return kept.back().handle;
  }

 private:
  struct Kept {
    const LoopShared* owner = nullptr;
    std::uint64_t version = 0;
    std::shared_ptr<T> handle;
  };

  std::shared_ptr<T> Current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }

  // The thread's own handle: a pointer to the value whose reference count is that of a
  // holder made here, which holds the stored pointer; with the version of that value.
  Kept Keep() const {
    auto holder = std::make_shared<std::shared_ptr<T>>();
    std::uint64_t version = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      *holder = value_;
      version = version_.load(std::memory_order_relaxed);
    }
    T* const raw = holder->get();
    return Kept{this, version, raw ? std::shared_ptr<T>(std::move(holder), raw) : nullptr};
  }

  // The handles of this thread, for every object of this type. Whichever of the list and the
  // thread's mark goes first, the mark never empties a list that is gone.
  struct KeptList {
    std::vector<Kept> entries;
    const bool cleared_with_mark = ClearWithLoopThreadMark(&ClearThisThread);
    KeptList() = default;
    KeptList(const KeptList&) = delete;
    KeptList& operator=(const KeptList&) = delete;
    ~KeptList() {
      if (cleared_with_mark) ForgetLoopThreadClear(&ClearThisThread);
    }
  };
  static KeptList& KeptOnThisThread() {
    thread_local KeptList list;
    return list;
  }
  static void ClearThisThread() { KeptOnThisThread().entries.clear(); }

  mutable std::mutex mutex_;  // guards value_, and orders a store's version with its value
  std::shared_ptr<T> value_;
  std::atomic<std::uint64_t> version_{0};
};

}  // namespace px
