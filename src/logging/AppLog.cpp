#include "logging/AppLog.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <typeinfo>

#include "codec/Utf16.h"

namespace px {

namespace {

// The log is shared by pointer so that FreeLog while another thread writes only drops the
// global reference; the writer's copy keeps the object alive until its line is done.
// Declared before the log, so that a log still held at exit (written out by its
// destructor) can still reach them.
std::mutex gLogMutex;
std::shared_ptr<const LogListener> gListener;
std::atomic<size_t> gQueueLimit{RotatingLogFile::kDefaultQueueLimit};
std::atomic<uint32_t> gFileLimitKb{10000};
// Lines dropped by logs already released.
std::atomic<uint64_t> gDroppedBefore{0};
std::shared_ptr<RotatingLogFile> gAppLog;
// Serialises InitLog / FreeLog against each other (not against writers).
std::mutex gInitMutex;

// Tells the listener once for each of `lines` lines just written.
void Notify(size_t lines) {
  std::shared_ptr<const LogListener> listener;
  {
    std::lock_guard<std::mutex> lock(gLogMutex);
    listener = gListener;
  }
  if (!listener || !*listener) return;
  for (size_t i = 0; i < lines; ++i) (*listener)();
}

// The class name shown in error blocks: the demangled dynamic type; the system's own
// exceptions go by their bare class name.
std::string ClassNameOf(const std::exception& E) {
  const char* mangled = typeid(E).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  if (name.rfind("px::", 0) == 0) name.erase(0, 4);
  return name;
}

// "DD.MM.YYYY HH:NN:SS", the default rendering of the moment a log starts.
std::string StartTimeText() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1,
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string LogFileName(const std::string& Prefix) {
  std::string name = Prefix + "_" + StartTimeText() + ".txt";
  for (char& c : name) {
    if (c == ' ') {
      c = '_';
    } else if (std::string_view(":\\/*?<>|\"").find(c) != std::string_view::npos) {
      c = '-';
    }
  }
  return name;
}

// Splits text into lines at CR LF, LF or a lone CR; a final line break adds no empty line.
std::deque<std::string> LastLines(const std::string& text, size_t keep) {
  std::deque<std::string> lines;
  size_t start = 0;
  const size_t n = text.size();
  while (start < n) {
    size_t end = start;
    while (end < n && text[end] != '\r' && text[end] != '\n') ++end;
    lines.push_back(text.substr(start, end - start));
    if (lines.size() > keep) lines.pop_front();
    if (end < n && text[end] == '\r' && end + 1 < n && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::shared_ptr<RotatingLogFile> GetAppLog() {
  std::lock_guard<std::mutex> lock(gLogMutex);
  return gAppLog;
}

void InitLog(const std::string& Prefix, const std::string& logDir) {
  std::lock_guard<std::mutex> init(gInitMutex);
  try {
    std::string dir = logDir.empty() ? LogDir() : logDir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
      if (::mkdir(dir.c_str(), 0755) != 0) throw std::runtime_error("no log folder");
    } else if (!S_ISDIR(st.st_mode)) {
      throw std::runtime_error("no log folder");
    }
    std::shared_ptr<RotatingLogFile> log = GetAppLog();
    if (!log) {
      // Two numbered files: a full log moves to .02 instead of being emptied, so the lines
      // before a rotation are still there to read.
      log = std::make_shared<RotatingLogFile>(dir + "/" + LogFileName(Prefix), gFileLimitKb.load(),
                                              1, 1, 2, false);
      if (!log->IsOpen()) throw std::runtime_error("log file not created");
      // Requests must not wait for the disk: lines go through the log's own writer, which
      // tells the listener once they are in the file.
      log->StartBackgroundWriter([](size_t told) { Notify(told); });
      log->SetQueueLimit(gQueueLimit.load());
      std::lock_guard<std::mutex> lock(gLogMutex);
      gAppLog = log;
    }
    log->WriteStringInfo(1, "[NOTE] Start Application", true);
  } catch (...) {
    // Without a log the process still runs; there is nowhere to report this.
    std::lock_guard<std::mutex> lock(gLogMutex);
    gAppLog.reset();
  }
}

void FreeLog() {
  std::lock_guard<std::mutex> init(gInitMutex);
  std::shared_ptr<RotatingLogFile> old;
  {
    std::lock_guard<std::mutex> lock(gLogMutex);
    old.swap(gAppLog);
  }
  if (!old) return;
  // Everything logged so far is in the file when this returns, even while a writer still
  // holds the log; the last holder closes it after writing what it added.
  old->WaitWritten();
  gDroppedBefore += old->LinesDropped();
}

void FlushLog() {
  if (const auto log = GetAppLog()) log->WaitWritten();
}

uint64_t LogLinesDropped() {
  const auto log = GetAppLog();
  return gDroppedBefore.load() + (log ? log->LinesDropped() : 0);
}

void SetLogQueueLimit(size_t bytes) {
  gQueueLimit = bytes;
  if (const auto log = GetAppLog()) log->SetQueueLimit(bytes);
}

void SetLogFileLimit(uint32_t kilobytes) {
  gFileLimitKb = kilobytes;
}

std::string LogText(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 controls (U+0080..U+009F), NEL among them.
      const auto low = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[low >> 4];
      out += kHex[low & 0xF];
    } else if (c == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // The Unicode line and paragraph separators, which some viewers break lines at.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void LogNote(const std::string& S, int Code) {
  const std::shared_ptr<RotatingLogFile> log = GetAppLog();
  if (!log) return;
  // The listener is told by the log's writer once the line is in the file.
  if (S.empty() || S[0] != '[') {
    log->WriteStringInfo(1, "[NOTE] " + S, true, true);
  } else if (Code != 0) {
    log->WriteStringInfo(1, S + " (code = " + std::to_string(Code) + ") ", true, true);
  } else {
    log->WriteStringInfo(1, S, true, true);
  }
}

void LogError(const std::exception& E, const std::string& Module, const std::string& Action) {
  const std::shared_ptr<RotatingLogFile> log = GetAppLog();
  if (!log) return;
  log->WriteStringInfo(1,
                       "[ERROR] \r\n> Module: " + Module + "\r\n> Action: " + Action +
                           "\r\n> Class: " + ClassNameOf(E) + "\r\n> Message: " + E.what(),
                       true, true);
}

void SetLogListener(LogListener listener) {
  // Lines logged before the change are told to the listener that was set then.
  FlushLog();
  auto held = listener ? std::make_shared<const LogListener>(std::move(listener)) : nullptr;
  std::lock_guard<std::mutex> lock(gLogMutex);
  gListener = std::move(held);
}

std::string ShowLogTail() {
  const std::shared_ptr<RotatingLogFile> log = GetAppLog();
  if (!log) return {};
  log->WaitWritten();
  // The numbered file InitLog writes: the configured name with ".01" before ".txt".
  std::string name = log->FileName();
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) name.resize(dot);
  name += ".01.txt";

  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    throw std::runtime_error("Cannot open file \"" + name + "\". " + std::strerror(err));
  }
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);

  // The byte-order mark selects the encoding; without one the text is taken as UTF-8.
  std::string text;
  if (bytes.size() >= 2 && bytes.compare(0, 2, "\xFF\xFE") == 0) {
    text = Utf16ToUtf8(std::string_view(bytes).substr(2));
  } else if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    text = bytes.substr(3);
  } else {
    text = bytes;
  }

  std::string shown;
  for (const std::string& line : LastLines(text, 101)) shown += line + "\r\n";
  shown += "\r\n";
  return shown;
}

}  // namespace px
