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
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/CrashFlush.h"
#include "logging/LogFile.h"
#include "util/Text.h"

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

// Two, three or four decimal digits of value at out.
void PutDigits(char* out, unsigned value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "DD.MM.YYYY HH:NN:SS" of a broken-down time.
void PutDateTime(char* out, int day, int month, int year, int hour, int minute, int second) {
  PutDigits(out, static_cast<unsigned>(day), 2);
  out[2] = '.';
  PutDigits(out + 3, static_cast<unsigned>(month), 2);
  out[5] = '.';
  PutDigits(out + 6, static_cast<unsigned>(year), 4);
  out[10] = ' ';
  PutDigits(out + 11, static_cast<unsigned>(hour), 2);
  out[13] = ':';
  PutDigits(out + 14, static_cast<unsigned>(minute), 2);
  out[16] = ':';
  PutDigits(out + 17, static_cast<unsigned>(second), 2);
}

// The milliseconds part of a stamp, ".ZZZ> ", after its first 19 characters.
void PutMillis(char* out, int ms) {
  out[0] = '.';
  PutDigits(out + 1, static_cast<unsigned>(ms), 3);
  out[4] = '>';
  out[5] = ' ';
}

struct SplitTime {
  long long second;  // since the epoch, rounded down
  int ms;
};

SplitTime Split(std::chrono::system_clock::time_point when) {
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const long long second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  return {second, static_cast<int>(ms - second * 1000)};
}

// Text as UTF-16LE, appended through put(unit) (a malformed sequence becomes U+FFFD, as
// Utf8ToUtf16LE makes it). Only computation: the crash path uses it too.
template <class Put>
void PutDecoded(const Utf8Step& step, Put&& put) {
  uint32_t cp = step.Valid ? static_cast<uint32_t>(step.CodePoint) : 0xFFFDu;
  if (cp >= 0x10000) {
    cp -= 0x10000;
    put(0xD800 + (cp >> 10));
    put(0xDC00 + (cp & 0x3FF));
  } else {
    put(cp);
  }
}

template <class Put>
void PutUtf16(std::string_view utf8, Put&& put) {
  while (!utf8.empty()) {
    const Utf8Step step = DecodeUtf8(utf8);
    PutDecoded(step, put);
    utf8.remove_prefix(step.Length);
  }
}

void AppendUtf16(std::string& out, std::string_view utf8) {
  // No byte of UTF-8 makes more than two bytes of UTF-16LE (a four-byte sequence makes a
  // surrogate pair), so the room is made once and filled through a pointer. ASCII and the
  // two-byte sequences of Cyrillic text, what the lines hold, are taken without the decoder.
  const size_t at = out.size();
  out.resize(at + 2 * utf8.size());
  char* p = out.data() + at;
  const auto put = [&p](uint32_t unit) {
    p[0] = static_cast<char>(unit & 0xFF);
    p[1] = static_cast<char>(unit >> 8);
    p += 2;
  };
  const char* s = utf8.data();
  const char* const end = s + utf8.size();
  while (s < end) {
    const auto lead = static_cast<unsigned char>(s[0]);
    if (lead < 0x80) {
      put(lead);
      ++s;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF && end - s >= 2 &&
        (static_cast<unsigned char>(s[1]) & 0xC0) == 0x80) {
      put(((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(s[1]) & 0x3Fu));
      s += 2;
      continue;
    }
    const Utf8Step step = DecodeUtf8(std::string_view(s, static_cast<size_t>(end - s)));
    PutDecoded(step, put);
    s += step.Length;
  }
  out.resize(static_cast<size_t>(p - out.data()));
}

// A line written out on a fatal signal: formatted into a buffer on the stack and written
// piece by piece, with no call but write(). The local time is the UTC time moved by the
// offset the writer saw last.
class CrashLineWriter {
 public:
  explicit CrashLineWriter(int fd) : fd_(fd) {}
  void Write(const std::string& text, bool stamp, std::chrono::system_clock::time_point when,
             long utc_offset) {
    if (stamp) {
      const SplitTime t = Split(when);
      const long long local = t.second + utc_offset;
      const long long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
      const long long in_day = local - days * 86400;
      // Civil date from days since 1970-01-01 (the proleptic Gregorian calendar).
      const long long z = days + 719468;
      const long long era = (z >= 0 ? z : z - 146096) / 146097;
      const long long doe = z - era * 146097;
      const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
      const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
      const long long mp = (5 * doy + 2) / 153;
      const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
      const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
      const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
      char text_stamp[StampCache::kLength];
      PutDateTime(text_stamp, day, month, year, static_cast<int>(in_day / 3600),
                  static_cast<int>(in_day / 60 % 60), static_cast<int>(in_day % 60));
      PutMillis(text_stamp + 19, t.ms);
      Text(std::string_view(text_stamp, sizeof text_stamp));
    }
    Text(text);
    Text("\r\n");
    Flush();
  }

 private:
  void Text(std::string_view utf8) {
    PutUtf16(utf8, [this](uint32_t unit) {
      if (used_ + 2 > sizeof buffer_) Flush();
      buffer_[used_++] = static_cast<char>(unit & 0xFF);
      buffer_[used_++] = static_cast<char>(unit >> 8);
    });
  }
  void Flush() {
    WriteRaw(fd_, buffer_, used_);
    used_ = 0;
  }
  int fd_;
  size_t used_ = 0;
  char buffer_[4096];
};

}  // namespace

void StampCache::Append(std::string& out, std::chrono::system_clock::time_point when) {
  const SplitTime t = Split(when);
  if (t.second != second_) {
    const std::time_t seconds = static_cast<std::time_t>(t.second);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    PutDateTime(text_, tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
    second_ = t.second;
    utc_offset_.store(tm.tm_gmtoff, std::memory_order_relaxed);
  }
  char stamp[kLength];
  std::copy(text_, text_ + sizeof text_, stamp);
  PutMillis(stamp + 19, t.ms);
  AppendUtf16(out, std::string_view(stamp, sizeof stamp));
}

void LogFile::Writer::FormatLine(std::string& out, const QueuedLine& line, StampCache& stamps) {
  out.reserve(out.size() + Charge(line));
  if (line.stamp) stamps.Append(out, line.when);
  AppendUtf16(out, line.text);
  out.append("\r\0\n\0", 4);
}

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
    do {
      WriteQueued(batch, false, gone_);
    } while (queued_bytes_.load() > 0);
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

void LogFile::Writer::Enqueue(QueuedLine line) {
  const size_t n = Charge(line);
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
      queue_.push_back(std::move(line));
      ++queued_seq_;
      // Under the lock, which orders it for the writer: no fence of its own.
      queued_bytes_.store(before + n, std::memory_order_relaxed);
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
      // A note the file refused waits for its next try; lines and flushes never wait.
      const auto ready = [&] {
        return stop_ || flush_waiters_ > 0 || queued_bytes_.load() > 0 ||
               (HasNotes() && !notes_failed_.load());
      };
      if (notes_failed_.load() && HasNotes()) {
        wake_.wait_for(lock, kNoteRetry, ready);
      } else {
        wake_.wait(lock, ready);
      }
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
    // A stopping log writes out its lines; a note the file keeps refusing is given up.
    if (stop_ && queued_bytes_.load() == 0 && (!HasNotes() || notes_failed_.load())) return;
  }
}

void LogFile::Writer::Mirror(const std::vector<QueuedLine>& batch) {
  // Whole lines in few writes; a closed stderr costs the mirror only.
  std::string& text = mirror_text_;
  text.clear();
  for (const QueuedLine& line : batch) {
    if (!line.mirror) continue;
    for (const char c : line.text) {
      if (c != '\r') text += c;
    }
    text += '\n';
    if (text.size() >= kChunkBytes) {
      WriteRaw(STDERR_FILENO, text.data(), text.size());
      text.clear();
    }
  }
  if (!text.empty()) WriteRaw(STDERR_FILENO, text.data(), text.size());
}

bool LogFile::Writer::WriteNote(std::atomic<uint64_t>& count, const char* reason) {
  const uint64_t n = count.exchange(0);
  if (n == 0) return true;
  std::vector<QueuedLine> note;
  note.push_back(QueuedLine{"[ERROR] " + std::to_string(n) + " log line(s) dropped: " + reason,
                            std::chrono::system_clock::now(), true, false});
  // The note itself is not counted when the file refuses it, or a failing disk would keep
  // the writer noting its own notes; its count waits for the next try instead.
  counting_ = false;
  const bool written = owner_.WriteBatch(note).lost == 0;
  counting_ = true;
  if (!written) count.fetch_add(n);
  return written;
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
  // Lines the file refused are reported where they are missing, once it takes lines again;
  // lines dropped while the queue was full, behind the lines that filled it.
  bool notes = WriteNote(lost_pending_, "the log file could not be written");
  told = owner_.WriteBatch(batch).told;
  Mirror(batch);
  notes = WriteNote(dropped_pending_, "the log could not keep up") && notes;
  notes = WriteNote(lost_pending_, "the log file could not be written") && notes;
  notes_failed_.store(!notes);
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
  const long offset = stamps_.UtcOffset();
  for (const QueuedLine& line : queue_) {
    CrashLineWriter(fd).Write(line.text, line.stamp, line.when, offset);
  }
  for (const QueuedLine& line : queue_) {
    if (!line.mirror) continue;
    char piece[512];
    size_t used = 0;
    for (const char c : line.text) {
      if (c == '\r') continue;
      if (used == sizeof piece) {
        WriteRaw(STDERR_FILENO, piece, used);
        used = 0;
      }
      piece[used++] = c;
    }
    if (used == sizeof piece) {
      WriteRaw(STDERR_FILENO, piece, used);
      used = 0;
    }
    piece[used++] = '\n';
    WriteRaw(STDERR_FILENO, piece, used);
  }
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
