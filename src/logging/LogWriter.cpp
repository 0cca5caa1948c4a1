// The background writer of a LogFile: a queue that callers append lines to without waiting
// for the disk, and a thread of the log's own that writes them out in few system calls.
#include "logging/LogWriter.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/Utf16.h"
#include "logging/CrashFlush.h"
#include "logging/LogFile.h"

namespace px {

namespace {

// What this thread holds, for the fatal-signal handler: a thread that crashed inside one of
// these must not wait for itself.
thread_local bool tHoldsQueue = false;
thread_local bool tIsWriter = false;

// Writes what it can, retrying after interruptions; only write() is called, so the crash
// path can use it too.
void WriteRaw(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

void LogFile::Writer::Start() {
  SetCrashFlush(&Writer::FlushOnCrash, this);
  thread_ = std::thread(&Writer::Run, this, gone_);
}

void LogFile::Writer::Stop() {
  // Waits, should a crash handler use this object already: the process is about to die.
  ClearCrashFlush(this);
  if (!thread_.joinable()) return;
  if (std::this_thread::get_id() == thread_.get_id()) {
    // The after-write callback dropped the last reference: write the rest here, without
    // callbacks (nobody is left to tell), and let the thread end on its own.
    std::vector<QueuedLine> batch;
    while (HasWork()) WriteQueued(batch, false, gone_);
    *gone_ = true;
    thread_.detach();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void LogFile::Writer::Enqueue(std::string bytes, bool tell) {
  const size_t n = bytes.size();
  bool wake = false;
  {
    tHoldsQueue = true;
    std::lock_guard<SpinLock> lock(queue_lock_);
    const size_t before = queued_bytes_.load(std::memory_order_relaxed);
    if (before + n > limit_) {
      // A flood must not grow the queue without limit, and a request must not wait for
      // the disk: the line is dropped, and the writer notes how many were.
      dropped_total_.fetch_add(1);
      wake = dropped_pending_.fetch_add(1) == 0 && before == 0;
    } else {
      queue_.push_back(QueuedLine{std::move(bytes), tell});
      ++queued_seq_;
      queued_bytes_.store(before + n);
      wake = before == 0 || (before < kWakeEarlyBytes && before + n >= kWakeEarlyBytes);
    }
  }
  tHoldsQueue = false;
  if (wake) {
    // Taking the mutex orders this with the writer's test before it sleeps: no lost wake.
    { std::lock_guard<std::mutex> lock(mutex_); }
    wake_.notify_one();
  }
}

void LogFile::Writer::WaitWritten() {
  if (!thread_.joinable() || std::this_thread::get_id() == thread_.get_id()) return;
  uint64_t target = 0;
  {
    std::lock_guard<SpinLock> lock(queue_lock_);
    target = queued_seq_;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (written_seq_ >= target) return;
  ++flush_waiters_;
  wake_.notify_one();
  written_.wait(lock, [&] { return written_seq_ >= target; });
  --flush_waiters_;
}

void LogFile::Writer::Run(std::shared_ptr<std::atomic<bool>> gone) {
  tIsWriter = true;
  // Stop and job-control signals belong to the threads that handle them (the service waits
  // for SIGTERM with sigwait); the fatal ones stay open so that a fault here still dies.
  sigset_t all;
  sigfillset(&all);
  for (int sig : kCrashSignals) sigdelset(&all, sig);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  std::vector<QueuedLine> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || flush_waiters_ > 0 || HasWork(); });
      // Lines that come close together go out in one write: wait a little for more,
      // unless someone waits for them or plenty are queued already.
      if (!stop_ && flush_waiters_ == 0 && queued_bytes_.load() < kWakeEarlyBytes) {
        wake_.wait_for(lock, std::chrono::milliseconds(kWriteDelayMs), [&] {
          return stop_ || flush_waiters_ > 0 || queued_bytes_.load() >= kWakeEarlyBytes;
        });
      }
    }
    if (!WriteQueued(batch, true, gone)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_ && !HasWork()) return;
  }
}

bool LogFile::Writer::WriteQueued(std::vector<QueuedLine>& batch, bool tell,
                                  const std::shared_ptr<std::atomic<bool>>& gone) {
  uint64_t seq = 0;
  size_t told = 0;
  io_lock_.lock();
  {
    tHoldsQueue = true;
    std::lock_guard<SpinLock> lock(queue_lock_);
    batch.swap(queue_);
    queued_bytes_.store(0);
    seq = queued_seq_;
  }
  tHoldsQueue = false;
  told = owner_.WriteBatch(batch);
  // Lines dropped while the queue was full are reported behind the lines that filled it.
  // The note itself is not counted when the file refuses it, or a failing disk would keep
  // the writer noting its own notes.
  if (const uint64_t dropped = dropped_pending_.exchange(0); dropped > 0) {
    const std::string note = LogFile::LineStamp() + "[ERROR] " + std::to_string(dropped) +
                             " log line(s) dropped: the log could not keep up\r\n";
    batch.clear();
    batch.push_back(QueuedLine{Utf8ToUtf16LE(note), false});
    counting_ = false;
    owner_.WriteBatch(batch);
    counting_ = true;
  }
  io_lock_.unlock();
  batch.clear();  // keeps its capacity for the next swap

  if (tell && told > 0 && after_write_) {
    // A copy: the callback may drop the last reference to the log and destroy this.
    const std::function<void(size_t)> callback = after_write_;
    callback(told);
    if (gone->load()) return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    written_seq_ = seq;
  }
  written_.notify_all();
  return true;
}

void LogFile::Writer::WriteOutOnCrash() {
  // The writer holds io_lock_ while a batch is in its hands; give it time to finish, unless
  // the crash is on the writer thread itself (its batch is then lost).
  bool io = io_lock_.try_lock();
  for (int i = 0; !io && !tIsWriter && i < 1000; ++i) {
    ::poll(nullptr, 0, 1);
    io = io_lock_.try_lock();
  }
  bool queue = queue_lock_.try_lock();
  for (int i = 0; !queue && !tHoldsQueue && i < 200; ++i) {
    ::poll(nullptr, 0, 1);
    queue = queue_lock_.try_lock();
  }
  const int fd = crash_fd_.load();
  if (!queue || fd <= 0) return;
  // Both locks stay taken: the process is about to die, and no other thread may change
  // the queue or the file under these writes.
  for (const QueuedLine& line : queue_) WriteRaw(fd, line.bytes.data(), line.bytes.size());
}

void LogFile::StartBackgroundWriter(std::function<void(size_t told)> afterWrite) {
  if (writer_) return;
  writer_ = std::make_unique<Writer>(*this, std::move(afterWrite));
  writer_->SetCrashFd(handle_);
  writer_->Start();
}

void LogFile::WaitWritten() {
  if (writer_) writer_->WaitWritten();
}

void LogFile::SetQueueLimit(size_t bytes) {
  if (writer_) writer_->SetLimit(bytes);
}

uint64_t LogFile::LinesDropped() const {
  return writer_ ? writer_->Dropped() : 0;
}

}  // namespace px
