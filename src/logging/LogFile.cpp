#include "logging/LogFile.h"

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
#include "logging/LogWriter.h"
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

}  // namespace

std::string LogFile::LineStamp() {
  const LocalTime lt = Now();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d.%03d> ", lt.tm.tm_mday,
                lt.tm.tm_mon + 1, lt.tm.tm_year + 1900, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec,
                lt.ms);
  return buf;
}

namespace {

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

// Writes all of data; false (errno set) when the file refuses it. *written: how much of it
// went out.
bool WriteAll(int fd, const char* data, size_t size, size_t* written = nullptr) {
  size_t done = 0;
  bool ok = true;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) {
      errno = ENOSPC;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written) *written = done;
  return ok;
}

// A line break in UTF-16LE.
constexpr char kLineBreak16[] = {'\r', 0, '\n', 0};

}  // namespace

bool LogFile::MendBrokenTail() {
  if (broken_tail_ == 0) return true;
  // The part line ends here, so that the next one starts on its own (a lone byte first
  // when the part ended inside a UTF-16 unit).
  char mend[5] = {0};
  size_t n = 0;
  if (broken_tail_ % 2 != 0) mend[n++] = 0;
  for (const char c : kLineBreak16) mend[n++] = c;
  size_t written = 0;
  if (!WriteAll(handle_, mend, n, &written)) {
    // Whatever part of the ending went out is part of the broken line now.
    broken_tail_ += written;
    size_ += written;
    return false;
  }
  size_ += n;
  broken_tail_ = 0;
  return true;
}

LogFile::BatchResult LogFile::WriteBatch(const std::vector<QueuedLine>& batch) {
  BatchResult result;
  std::string& chunk = chunk_;
  chunk.clear();
  line_ends_.clear();
  const auto flush = [&] {
    if (chunk.empty()) return;
    const bool mended = handle_ > 0 && MendBrokenTail();
    // The file's size before the chunk: size_ counts every line of it already.
    const uint64_t start = size_ - chunk.size();
    size_t written = 0;
    const bool ok = mended && WriteAll(handle_, chunk.data(), chunk.size(), &written);
    if (!ok) {
      // The lines written whole stay; the rest are lost whole. Nobody waits for them to
      // raise an error to: they are counted and noted instead.
      size_t whole = 0;
      size_t kept = 0;
      for (const size_t end : line_ends_) {
        if (end > written) break;
        ++whole;
        kept = end;
      }
      size_ = start + kept;
      if (written > kept) {
        // A line cut short: cut it off again, or end it where it stops.
        if (::ftruncate(handle_, static_cast<off_t>(start + kept)) != 0) {
          broken_tail_ = written - kept;
          size_ = start + written;
        }
      }
      result.lost += line_ends_.size() - whole;
      writer_->CountLost(line_ends_.size() - whole);
    }
    chunk.clear();
    line_ends_.clear();
  };
  std::lock_guard<std::shared_mutex> lock(lock_);
  const uint32_t limit = options_.max_kb * 1024u;
  for (const QueuedLine& line : batch) {
    if (line.tell) ++result.told;
    if (handle_ <= 0) continue;  // no file: lost without a report, as when written directly
    const size_t before = chunk.size();
    writer_->Format(chunk, line);
    line_ends_.push_back(chunk.size());
    const uint64_t size = size_ += chunk.size() - before;
    if ((options_.mode == LogFileMode::kSingle || options_.mode == LogFileMode::kNumbered) &&
        size >= limit) {
      // The line that crossed the limit stays in the old file.
      flush();
      ::close(handle_);
      handle_ = -1;
      writer_->SetCrashFd(-1);
      OpenLogFile();
      writer_->SetCrashFd(handle_);
    } else if (chunk.size() >= kChunkBytes) {
      flush();
    }
  }
  flush();
  return result;
}

LogFile::LogFile(LogFileOptions options) : options_(std::move(options)) {
  // No other thread can reach the object yet, so no lock here.
  OpenLogFile();
}

void LogFile::Reopen() {
  WaitWritten();
  std::lock_guard<std::shared_mutex> lock(lock_);
  if (handle_ > 0) ::close(handle_);
  handle_ = -1;
  if (writer_) writer_->SetCrashFd(-1);
  OpenLogFile();
  if (writer_) writer_->SetCrashFd(handle_);
}

LogFile::~LogFile() {
  // Everything queued is written before the file closes.
  if (writer_) writer_->Stop();
  if (handle_ > 0) ::close(handle_);
}

std::string LogFile::GetCurrentUser() {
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

LogFile::NameParts LogFile::SplitName() const {
  NameParts p;
  const size_t slash = options_.path.rfind('/');
  p.dir = slash == std::string::npos ? std::string() : options_.path.substr(0, slash + 1);
  const std::string name = options_.path.substr(p.dir.size());
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) p.ext = name.substr(dot);
  // Cut before the FIRST occurrence of the extension text: "a.txt.b.txt" gives "a".
  p.base = p.ext.empty() ? name : name.substr(0, name.find(p.ext));
  if (options_.with_user_name) {
    const std::string user = GetCurrentUser();
    if (!user.empty()) p.base += ".[" + user + "]";
  }
  return p;
}

void LogFile::OpenCurrent() {
  ++open_count_;
  broken_tail_ = 0;
  int fd = ::open(current_name_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd == 0) {
    // A process started with stdin closed may get descriptor 0, which reads as "no file".
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    ::close(fd);
    fd = moved;
  }
  handle_ = fd;
}

void LogFile::RotateFull(const NameParts& parts) {
  if (options_.mode == LogFileMode::kSingle) {
    const std::string stamp = MoveStamp();
    std::string target = parts.dir + parts.base + "." + stamp + parts.ext;
    // Two overflows within one second would otherwise replace the first moved file.
    for (int k = 2; PathExists(target); ++k)
      target = parts.dir + parts.base + "." + stamp + " (" + std::to_string(k) + ")" + parts.ext;
    if (::rename(options_.path.c_str(), target.c_str()) == 0) {
      current_name_ = options_.path;
      OpenCurrent();
    }
    return;
  }
  // A count below 1 would keep appending to the full file; keep at least one.
  const int n = options_.keep < 1 ? 1 : options_.keep;
  const auto numbered = [&](int i) { return parts.dir + parts.base + NumberSuffix(i) + parts.ext; };
  ::unlink(numbered(n).c_str());
  for (int i = n; i >= 2; --i) ::rename(numbered(i - 1).c_str(), numbered(i).c_str());
  current_name_ = numbered(1);
  OpenCurrent();
}

void LogFile::CleanOldDailyFiles(const NameParts& parts) const {
  DIR* d = ::opendir(parts.dir.empty() ? "." : parts.dir.c_str());
  if (!d) return;
  timespec cutoff{};
  ::clock_gettime(CLOCK_REALTIME, &cutoff);
  cutoff.tv_sec -= static_cast<time_t>(options_.keep) * 24 * 60 * 60;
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

void LogFile::OpenLogFile() {
  const NameParts parts = SplitName();
  const bool bySize =
      options_.mode == LogFileMode::kSingle || options_.mode == LogFileMode::kNumbered;
  switch (options_.mode) {
    case LogFileMode::kSingle:
      current_name_ = options_.path;
      OpenCurrent();
      break;
    case LogFileMode::kNumbered:
      current_name_ = parts.dir + parts.base + NumberSuffix(1) + parts.ext;
      OpenCurrent();
      break;
    case LogFileMode::kDaily:
      current_name_ = parts.dir + parts.base + "." + DayStamp() + parts.ext;
      break;
  }

  if (bySize && handle_ > 0) {
    struct stat st;
    const uint32_t limit =
        options_.max_kb * 1024u;  // 32-bit on purpose, as configured limits expect
    if (::fstat(handle_, &st) == 0 && static_cast<uint64_t>(st.st_size) >= limit) {
      ::close(handle_);
      handle_ = -1;
      const NameParts again = SplitName();
      if (again.ext.empty()) return;  // nowhere to rotate to: the log stays closed
      RotateFull(again);
    }
  }

  if (options_.mode == LogFileMode::kDaily) {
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

void LogFile::WriteToFile(const std::string& text) {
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
      throw std::runtime_error("Error Write To File \"" + options_.path + "\"");
    const uint64_t size = size_.fetch_add(bytes.size()) + bytes.size();
    if (options_.mode == LogFileMode::kDaily) return;
    const uint32_t limit = options_.max_kb * 1024u;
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

std::string LogFile::WriteLine(int level, const std::string& text, bool stamp, bool tell) {
  std::string result = text;
  if (options_.level >= level) {
    const auto when = std::chrono::system_clock::now();
    if (writer_) {
      if (stamp) {
        StampCache stamps;
        std::string utf16;
        stamps.Append(utf16, when);
        result = Utf16ToUtf8(utf16) + result;
      }
      writer_->Enqueue(QueuedLine{text, when, stamp, tell});
    } else {
      // Stamped before the lock: lines of racing threads may show stamps out of order.
      if (stamp) result = LineStamp() + result;
      WriteToFile(result);
    }
    result += "\r\n";
  }
  return result;
}

void LogFile::QueueLine(std::string text, bool tell, bool mirror) {
  if (options_.level < 1) return;
  if (writer_) {
    writer_->Enqueue(
        QueuedLine{std::move(text), std::chrono::system_clock::now(), true, tell, mirror});
  } else {
    WriteToFile(LineStamp() + text);
  }
}

void LogFile::Flush() {
  WaitWritten();
  std::lock_guard<std::shared_mutex> lock(lock_);
  if (handle_ > 0) ::fsync(handle_);
}

std::string LogFile::ReadAll() {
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
    WriteLine(1, result, true);
  }
  return result;
}

std::string LogFile::CurrentFileName() const {
  std::lock_guard<std::shared_mutex> lock(lock_);
  return current_name_;
}

bool LogFile::IsOpen() const {
  std::lock_guard<std::shared_mutex> lock(lock_);
  return handle_ > 0;
}

}  // namespace px
