#include "logging/RotatingLogFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "codec/Utf16.h"
#include "util/Text.h"

namespace px {

namespace {

constexpr char kBom[] = "\xFF\xFE";

std::string ErrorText(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be buf.
  return strerror_r(err, buf, sizeof buf);
}

struct LocalTime {
  std::tm tm{};
  int ms = 0;
};

LocalTime Now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  LocalTime lt;
  localtime_r(&t, &lt.tm);
  lt.ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  return lt;
}

// "DD.MM.YYYY HH:NN:SS.ZZZ> "
std::string LineStamp() {
  const LocalTime lt = Now();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d.%03d> ", lt.tm.tm_mday,
                lt.tm.tm_mon + 1, lt.tm.tm_year + 1900, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec,
                lt.ms);
  return buf;
}

// "YYYY-MM-DD HH-NN-SS", the name of a moved-away single log.
std::string MoveStamp() {
  const LocalTime lt = Now();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d-%02d-%02d", lt.tm.tm_year + 1900,
                lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  return buf;
}

// "YYYY-MM-DD", the name of a daily log.
std::string DayStamp() {
  const LocalTime lt = Now();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1,
                lt.tm.tm_mday);
  return buf;
}

// ".01" .. ".09", then ".10", ".11", ...
std::string NumberSuffix(int i) {
  // Appended rather than ".0" + to_string(i): GCC 12 warns wrongly on that form (-Wrestrict).
  std::string s = i < 10 ? ".0" : ".";
  s += std::to_string(i);
  return s;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Writes all of data; false (errno set) when the file refuses it.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The background writer

namespace {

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

// What this thread holds, for the fatal-signal handler: a thread that crashed inside one of
// these must not wait for itself.
thread_local bool tHoldsQueue = false;
thread_local bool tIsWriter = false;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kWakeEarlyBytes = size_t{4} << 20;  // write at once when this much waits
constexpr size_t kChunkBytes = size_t{1} << 20;      // bytes handed to one write()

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

class RotatingLogFile::Background {
 public:
  Background(RotatingLogFile& owner, std::function<void(size_t)> afterWrite)
      : owner_(owner), after_write_(std::move(afterWrite)) {}

  void Start();
  void Stop();
  // Queues one line; false (and counted) when the queue has no room for it.
  void Enqueue(std::string bytes, bool tell);
  void WaitWritten();
  void SetLimit(size_t bytes) {
    std::lock_guard<SpinLock> lock(queue_lock_);
    limit_ = bytes;
  }
  uint64_t Dropped() const { return dropped_total_.load(); }
  void CountDropped(uint64_t n) {
    if (!counting_) return;
    dropped_total_ += n;
    dropped_pending_ += n;
  }
  void SetCrashFd(int fd) { crash_fd_.store(fd); }
  // The fatal-signal path: only atomics, write() and poll().
  void WriteOutOnCrash();

 private:
  void Run(std::shared_ptr<std::atomic<bool>> gone);
  // Takes what is queued and writes it; false when the after-write callback destroyed the
  // log (only possible on the writer thread).
  bool WriteQueued(std::vector<QueuedLine>& batch, bool tell,
                   const std::shared_ptr<std::atomic<bool>>& gone);
  bool HasWork() const { return queued_bytes_.load() > 0 || dropped_pending_.load() > 0; }

  RotatingLogFile& owner_;
  const std::function<void(size_t)> after_write_;

  // The queue. The signal handler may read it, so it is guarded by a spin lock.
  SpinLock queue_lock_;
  std::vector<QueuedLine> queue_;        // guarded by queue_lock_
  size_t limit_ = kDefaultQueueLimit;    // guarded by queue_lock_
  uint64_t queued_seq_ = 0;              // lines accepted so far; guarded by queue_lock_
  std::atomic<size_t> queued_bytes_{0};  // written under queue_lock_, read by the writer
  std::atomic<uint64_t> dropped_total_{0};
  std::atomic<uint64_t> dropped_pending_{0};  // not yet reported in the file
  bool counting_ = true;  // false while the writer writes its note of dropped lines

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

namespace {

// The log whose queue the fatal-signal handler writes out, and whether a crash is being
// handled. A process has one application log, hence one such log.
std::atomic<RotatingLogFile::Background*> gCrashLog{nullptr};
std::atomic<bool> gCrashing{false};
std::atomic<bool> gCrashWritten{false};
struct sigaction gPreviousActions[std::size(kFatalSignals)];

// Fatal signals: lines still queued are written before the process dies. The handler may
// run while any thread is anywhere, so it keeps to what is async-signal-safe: atomics, a
// try-lock on spin locks, write() on the descriptor the writer already opened, poll() as a
// sleep, sigaction() and raise(). It allocates nothing, formats nothing and never rotates
// (a crash may leave the file a little over its limit). It waits a bounded time for the
// writer to finish a batch in hand and gives up on a lock that the crashing thread holds
// itself. Then the previous action (normally the default one) is put back and the signal
// raised again, so the process dies as it would have without the log: core dump, exit
// status and a sanitizer's report unchanged.
void OnFatalSignal(int sig, siginfo_t*, void*) {
  const int savedErrno = errno;
  if (!gCrashing.exchange(true)) {
    if (RotatingLogFile::Background* log = gCrashLog.load()) log->WriteOutOnCrash();
    gCrashWritten = true;
  } else {
    // Another thread crashes at the same time: let the first finish writing.
    for (int i = 0; i < 2000 && !gCrashWritten.load(); ++i) ::poll(nullptr, 0, 1);
  }
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == sig) ::sigaction(sig, &gPreviousActions[i], nullptr);
  }
  // Delivered when the handler returns (the signal is blocked meanwhile); a fault that
  // raised it happens again on return as well.
  ::raise(sig);
  errno = savedErrno;
}

void InstallFatalSignalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
      struct sigaction action {};
      action.sa_sigaction = OnFatalSignal;
      action.sa_flags = SA_SIGINFO;
      sigemptyset(&action.sa_mask);
      ::sigaction(kFatalSignals[i], &action, &gPreviousActions[i]);
    }
  });
}

}  // namespace

void RotatingLogFile::Background::Start() {
  InstallFatalSignalHandlers();
  RotatingLogFile::Background* none = nullptr;
  gCrashLog.compare_exchange_strong(none, this);
  thread_ = std::thread(&Background::Run, this, gone_);
}

void RotatingLogFile::Background::Stop() {
  RotatingLogFile::Background* self = this;
  gCrashLog.compare_exchange_strong(self, nullptr);
  // A crash handler that may already use this object: the process is about to die.
  while (gCrashing.load()) ::pause();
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

void RotatingLogFile::Background::Enqueue(std::string bytes, bool tell) {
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

void RotatingLogFile::Background::WaitWritten() {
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

void RotatingLogFile::Background::Run(std::shared_ptr<std::atomic<bool>> gone) {
  tIsWriter = true;
  // Stop and job-control signals belong to the threads that handle them (the service waits
  // for SIGTERM with sigwait); the fatal ones stay open so that a fault here still dies.
  sigset_t all;
  sigfillset(&all);
  for (int sig : kFatalSignals) sigdelset(&all, sig);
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

bool RotatingLogFile::Background::WriteQueued(std::vector<QueuedLine>& batch, bool tell,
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
    const std::string note = LineStamp() + "[ERROR] " + std::to_string(dropped) +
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

void RotatingLogFile::Background::WriteOutOnCrash() {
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

size_t RotatingLogFile::WriteBatch(const std::vector<QueuedLine>& batch) {
  size_t told = 0;
  std::string chunk;
  uint64_t chunkLines = 0;
  const auto flush = [&] {
    if (chunk.empty()) return;
    if (handle_ <= 0 || !WriteAll(handle_, chunk.data(), chunk.size())) {
      // Nobody waits for the line to raise an error to: it is counted as lost instead.
      background_->CountDropped(chunkLines);
    }
    chunk.clear();
    chunkLines = 0;
  };
  std::lock_guard<std::shared_mutex> lock(lock_);
  const uint32_t limit = max_size_ * 1024u;
  for (const QueuedLine& line : batch) {
    if (line.tell) ++told;
    if (handle_ <= 0) continue;  // no file: lost without a report, as when written directly
    chunk += line.bytes;
    ++chunkLines;
    const uint64_t size = size_ += line.bytes.size();
    if ((type_log_ == 0 || type_log_ == 1) && size >= limit) {
      // The line that crossed the limit stays in the old file.
      flush();
      ::close(handle_);
      handle_ = -1;
      background_->SetCrashFd(-1);
      OpenLogFile();
      background_->SetCrashFd(handle_);
    } else if (chunk.size() >= kChunkBytes) {
      flush();
    }
  }
  flush();
  return told;
}

void RotatingLogFile::StartBackgroundWriter(std::function<void(size_t told)> afterWrite) {
  if (background_) return;
  background_ = std::make_unique<Background>(*this, std::move(afterWrite));
  background_->SetCrashFd(handle_);
  background_->Start();
}

void RotatingLogFile::WaitWritten() {
  if (background_) background_->WaitWritten();
}

void RotatingLogFile::SetQueueLimit(size_t bytes) {
  if (background_) background_->SetLimit(bytes);
}

uint64_t RotatingLogFile::LinesDropped() const {
  return background_ ? background_->Dropped() : 0;
}

RotatingLogFile::RotatingLogFile(std::string AFileName, uint32_t AMaxSize, int ALog_Level,
                                 int AType_log, int ACnt_Files, bool AUseUserName)
    : file_name_(std::move(AFileName)),
      max_size_(AMaxSize),
      log_level_(ALog_Level),
      type_log_(AType_log),
      cnt_files_(ACnt_Files),
      use_user_name_(AUseUserName) {
  // No other thread can reach the object yet, so no lock here.
  OpenLogFile();
}

RotatingLogFile::~RotatingLogFile() {
  // Everything queued is written before the file closes.
  if (background_) background_->Stop();
  if (handle_ > 0) ::close(handle_);
}

std::string RotatingLogFile::GetCurrentUser() {
  long bufSize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (bufSize <= 0) bufSize = 16384;
  std::vector<char> buf(static_cast<size_t>(bufSize));
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
      !found->pw_name)
    return {};
  const std::string name = std::string(found->pw_name).substr(0, 512);
  return std::string(Trim(name));
}

RotatingLogFile::NameParts RotatingLogFile::SplitName() const {
  NameParts p;
  const size_t slash = file_name_.rfind('/');
  p.dir = slash == std::string::npos ? std::string() : file_name_.substr(0, slash + 1);
  const std::string name = file_name_.substr(p.dir.size());
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) p.ext = name.substr(dot);
  // Cut before the FIRST occurrence of the extension text: "a.txt.b.txt" gives "a".
  p.base = p.ext.empty() ? name : name.substr(0, name.find(p.ext));
  if (use_user_name_) {
    const std::string user = GetCurrentUser();
    if (!user.empty()) p.base += ".[" + user + "]";
  }
  return p;
}

void RotatingLogFile::OpenCurrent() {
  ++open_count_;
  int fd = ::open(current_name_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd == 0) {
    // A process started with stdin closed may get descriptor 0, which reads as "no file".
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    ::close(fd);
    fd = moved;
  }
  handle_ = fd;
}

void RotatingLogFile::RotateFull(const NameParts& parts) {
  if (type_log_ == 0) {
    const std::string stamp = MoveStamp();
    std::string target = parts.dir + parts.base + "." + stamp + parts.ext;
    // Two overflows within one second would otherwise replace the first moved file.
    for (int k = 2; PathExists(target); ++k)
      target = parts.dir + parts.base + "." + stamp + " (" + std::to_string(k) + ")" + parts.ext;
    if (::rename(file_name_.c_str(), target.c_str()) == 0) {
      current_name_ = file_name_;
      OpenCurrent();
    }
    return;
  }
  // A count below 1 would keep appending to the full file; keep at least one.
  const int n = cnt_files_ < 1 ? 1 : cnt_files_;
  const auto numbered = [&](int i) { return parts.dir + parts.base + NumberSuffix(i) + parts.ext; };
  ::unlink(numbered(n).c_str());
  for (int i = n; i >= 2; --i) ::rename(numbered(i - 1).c_str(), numbered(i).c_str());
  current_name_ = numbered(1);
  OpenCurrent();
}

void RotatingLogFile::CleanOldDailyFiles(const NameParts& parts) const {
  DIR* d = ::opendir(parts.dir.empty() ? "." : parts.dir.c_str());
  if (!d) return;
  timespec cutoff{};
  ::clock_gettime(CLOCK_REALTIME, &cutoff);
  cutoff.tv_sec -= static_cast<time_t>(cnt_files_) * 24 * 60 * 60;
  // base + ".??????????.log": ten characters, the width of a date.
  const std::string head = parts.base + ".";
  const std::string tail = ".log";
  const size_t wanted = head.size() + 10 + tail.size();
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() != wanted || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
      continue;
    const std::string path = parts.dir + name;
    struct stat st;
    // Plain files only: links, folders and special files are never deleted.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool older = st.st_mtim.tv_sec < cutoff.tv_sec ||
                       (st.st_mtim.tv_sec == cutoff.tv_sec && st.st_mtim.tv_nsec < cutoff.tv_nsec);
    if (older) ::unlink(path.c_str());
  }
  ::closedir(d);
}

void RotatingLogFile::OpenLogFile() {
  const NameParts parts = SplitName();
  const bool bySize = type_log_ == 0 || type_log_ == 1;
  switch (type_log_) {
    case 0:
      current_name_ = file_name_;
      OpenCurrent();
      break;
    case 1:
      current_name_ = parts.dir + parts.base + NumberSuffix(1) + parts.ext;
      OpenCurrent();
      break;
    case 2:
      current_name_ = parts.dir + parts.base + "." + DayStamp() + parts.ext;
      break;
    default:
      current_name_.clear();
      return;
  }

  if (bySize && handle_ > 0) {
    struct stat st;
    const uint32_t limit = max_size_ * 1024u;  // 32-bit on purpose, as configured limits expect
    if (::fstat(handle_, &st) == 0 && static_cast<uint64_t>(st.st_size) >= limit) {
      ::close(handle_);
      handle_ = -1;
      const NameParts again = SplitName();
      if (again.ext.empty()) return;  // nowhere to rotate to: the log stays closed
      RotateFull(again);
    }
  }

  if (type_log_ == 2) {
    if (!PathExists(current_name_)) CleanOldDailyFiles(parts);
    OpenCurrent();
  }

  if (handle_ > 0) {
    struct stat st;
    // O_APPEND keeps the position at the end; a new file starts with the byte-order mark.
    if (::fstat(handle_, &st) == 0) {
      size_ = static_cast<uint64_t>(st.st_size);
      if (st.st_size == 0 && WriteAll(handle_, kBom, 2)) size_ = 2;
    }
  }
}

void RotatingLogFile::WriteToFile(const std::string& text) {
  // Converted before the lock; written with one write() so lines from threads never mix.
  const std::string bytes = Utf8ToUtf16LE(text + "\r\n");
  uint64_t openCount = 0;
  {
    // Request threads write lines all the time; with one writer at a time they queued on
    // this lock behind each other's system calls. Appends need no lock among themselves
    // (the file is opened O_APPEND), only against the rotation below.
    std::shared_lock<std::shared_mutex> lock(lock_);
    if (handle_ <= 0) return;
    if (!WriteAll(handle_, bytes.data(), bytes.size()))
      throw std::runtime_error("Error Write To File \"" + file_name_ + "\"");
    const uint64_t size = size_.fetch_add(bytes.size()) + bytes.size();
    if (type_log_ != 0 && type_log_ != 1) return;
    const uint32_t limit = max_size_ * 1024u;
    if (size < limit) return;
    openCount = open_count_;
  }
  std::lock_guard<std::shared_mutex> lock(lock_);
  // Another writer may have rotated it in between.
  if (openCount != open_count_ || handle_ <= 0) return;
  // The line that crossed the limit stays in the old file.
  ::close(handle_);
  handle_ = -1;
  OpenLogFile();
}

std::string RotatingLogFile::WriteStringInfo(int ALog_Level, const std::string& S, bool TimeStamp,
                                             bool tell) {
  std::string result = S;
  if (log_level_ >= ALog_Level) {
    // Stamped before the lock: lines of racing threads may show stamps out of order.
    if (TimeStamp) result = LineStamp() + result;
    if (background_) {
      // Stamped and converted on the caller's thread; the writer only copies bytes.
      background_->Enqueue(Utf8ToUtf16LE(result + "\r\n"), tell);
    } else {
      WriteToFile(result);
    }
    result += "\r\n";
  }
  return result;
}

void RotatingLogFile::Flush() {
  WaitWritten();
  std::lock_guard<std::shared_mutex> lock(lock_);
  if (handle_ > 0) ::fsync(handle_);
}

std::string RotatingLogFile::GetLog() {
  WaitWritten();
  std::string result;
  int err = 0;
  {
    std::lock_guard<std::shared_mutex> lock(lock_);
    struct stat st;
    if (handle_ <= 0) {
      err = EBADF;
    } else if (::fsync(handle_), ::fstat(handle_, &st) != 0) {
      err = errno;
    } else {
      std::string bytes(static_cast<size_t>(st.st_size), '\0');
      size_t got = 0;
      while (got < bytes.size()) {
        const ssize_t n =
            ::pread(handle_, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = errno;
          break;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      if (err == 0) {
        bytes.resize(got);
        result = Utf16ToUtf8(bytes);
      }
    }
  }
  if (err != 0) {
    result = "Ошибка передачи лога: " + ErrorText(err);
    WriteStringInfo(1, result, true);
  }
  return result;
}

std::string RotatingLogFile::CurrentFileName() const {
  std::lock_guard<std::shared_mutex> lock(lock_);
  return current_name_;
}

bool RotatingLogFile::IsOpen() const {
  std::lock_guard<std::shared_mutex> lock(lock_);
  return handle_ > 0;
}

}  // namespace px
