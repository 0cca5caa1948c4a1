// The background writer of a LogFile: a queue that callers append lines to without waiting
// for the disk, and a thread of the log's own that writes them out in few system calls.
// Internal to the logging library.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/LogFile.h"

namespace px {

// A lock that a signal handler may try: taking and releasing it is one atomic operation
// each, with no call into the C library. Held only for a few instructions (a move into or a
// swap of the queue), so waiters spin briefly, then give the processor away.
class SpinLock {
 public:
  void lock() noexcept {
    for (int i = 0; flag_.test_and_set(std::memory_order_acquire); ++i) {
      if (i > 100) std::this_thread::yield();
    }
  }
  bool try_lock() noexcept { return !flag_.test_and_set(std::memory_order_acquire); }
  void unlock() noexcept { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

constexpr size_t kWakeEarlyBytes = size_t{4} << 20;  // write at once when this much waits
constexpr size_t kChunkBytes = size_t{1} << 20;      // bytes handed to one write()
// While the file refuses lines, how often the writer tries again to say how many were lost.
constexpr std::chrono::milliseconds kNoteRetry{1000};

// The stamp of a line, "DD.MM.YYYY HH:NN:SS.ZZZ> " in local time. The first line of each
// second asks the C library for the local time; the others of that second reuse it.
class StampCache {
 public:
  static constexpr size_t kLength = 25;
  void Append(std::string& out, std::chrono::system_clock::time_point when);
  // The distance of local time from UTC at the last stamp made, in seconds.
  long UtcOffset() const { return utc_offset_.load(std::memory_order_relaxed); }

 private:
  long long second_ = -1;
  char text_[20] = {};  // "DD.MM.YYYY HH:NN:SS"
  std::atomic<long> utc_offset_{0};
};

class LogFile::Writer {
 public:
  Writer(LogFile& owner, std::function<void(size_t)> afterWrite)
      : owner_(owner), after_write_(std::move(afterWrite)) {}

  void Start();
  void Stop();
  // Queues one line; dropped (and counted) when the queue has no room for it.
  void Enqueue(QueuedLine line);
  void WaitWritten();
  void SetLimit(size_t bytes) {
    std::lock_guard<SpinLock> lock(queue_lock_);
    limit_ = bytes;
  }
  uint64_t Dropped() const { return dropped_total_.load(); }
  // Lines the file refused (the disk is full, say).
  void CountLost(uint64_t n) {
    if (!counting_) return;
    dropped_total_ += n;
    lost_pending_ += n;
  }
  // The line as the file holds it: stamp, text and CR LF in UTF-16LE, appended to out.
  void Format(std::string& out, const QueuedLine& line) { FormatLine(out, line, stamps_); }
  static void FormatLine(std::string& out, const QueuedLine& line, StampCache& stamps);
  void SetCrashFd(int fd) { crash_fd_.store(fd); }
  // The fatal-signal path: only atomics, write() and poll().
  void WriteOutOnCrash();
  static void FlushOnCrash(void* writer) { static_cast<Writer*>(writer)->WriteOutOnCrash(); }

 private:
  void Run(std::shared_ptr<std::atomic<bool>> gone);
  // Takes what is queued and writes it; false when the after-write callback destroyed the
  // log (only possible on the writer thread).
  bool WriteQueued(std::vector<QueuedLine>& batch, bool tell,
                   const std::shared_ptr<std::atomic<bool>>& gone);
  // The batch's mirrored lines to stderr (on the writer thread).
  void Mirror(const std::vector<QueuedLine>& batch);
  bool HasNotes() const { return dropped_pending_.load() > 0 || lost_pending_.load() > 0; }
  bool HasWork() const { return queued_bytes_.load() > 0 || HasNotes(); }
  // Writes the note that count lines were dropped for reason; false, and the count kept for
  // the next try, when the file refuses the note too.
  bool WriteNote(std::atomic<uint64_t>& count, const char* reason);
  // What the queue holds of a line: about what it takes in the file.
  static size_t Charge(const QueuedLine& line) {
    return 2 * (line.text.size() + (line.stamp ? StampCache::kLength : 0) + 2);
  }

  LogFile& owner_;
  const std::function<void(size_t)> after_write_;

  // The queue. The signal handler may read it, so it is guarded by a spin lock.
  SpinLock queue_lock_;
  std::vector<QueuedLine> queue_;        // guarded by queue_lock_
  size_t limit_ = kDefaultQueueLimit;    // guarded by queue_lock_
  uint64_t queued_seq_ = 0;              // lines accepted so far; guarded by queue_lock_
  std::atomic<size_t> queued_bytes_{0};  // written under queue_lock_, read by the writer
  std::atomic<uint64_t> dropped_total_{0};
  std::atomic<uint64_t> dropped_pending_{0};  // dropped by a full queue, not yet reported
  std::atomic<uint64_t> lost_pending_{0};     // refused by the file, not yet reported
  // Set while a note could not be written: tried again after kNoteRetry, not at once.
  std::atomic<bool> notes_failed_{false};
  bool counting_ = true;     // false while the writer writes its note of dropped lines
  StampCache stamps_;        // the writer's own
  std::string mirror_text_;  // the writer's own

  // Held by the writer while it takes a batch and writes it, and by the signal handler:
  // a batch taken from the queue is never half-seen by the handler.
  SpinLock io_lock_;
  std::atomic<int> crash_fd_{-1};  // the open file, for the handler

  // Wakes the writer and tells waiters. Guards the fields below.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  bool stop_ = false;
  int flush_waiters_ = 0;
  uint64_t written_seq_ = 0;

  std::thread thread_;
  // Set when the log was destroyed by its own after-write callback (the last reference was
  // dropped on the writer thread): the thread then leaves without touching the object.
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace px
