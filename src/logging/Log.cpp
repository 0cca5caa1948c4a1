#include "logging/Log.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "codec/Utf16.h"
#include "util/ProcessPaths.h"

namespace px {

namespace {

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

// The folder for the files, made when missing (one level only); empty when it cannot be had.
std::string LogFolder(const std::string& wanted, std::string& error) {
  std::string dir = wanted.empty() ? LogDir() : wanted;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (::mkdir(dir.c_str(), 0755) != 0) {
      error = "cannot make the log folder " + dir + ": " + std::strerror(errno);
      return {};
    }
  } else if (!S_ISDIR(st.st_mode)) {
    error = "the log folder " + dir + " is not a folder";
    return {};
  }
  return dir;
}

}  // namespace

Log::Log() = default;

Log::Log(const LogOptions& options) : prefix_(options.prefix), mirror_(options.mirror_to_stderr) {
  const std::string dir = LogFolder(options.folder, open_error_);
  if (dir.empty()) return;
  folder_ = dir;
  // Two numbered files: a full log moves to .02 instead of being emptied, so the lines
  // before a rotation are still there to read.
  LogFileOptions file;
  file.path = dir + "/" + LogFileName(options.prefix);
  file.max_kb = options.file_limit_kb;
  file.mode = LogFileMode::kNumbered;
  file.keep = 2;
  auto opened = std::make_unique<LogFile>(std::move(file));
  if (!opened->IsOpen()) {
    open_error_ =
        "cannot open the log file " + opened->CurrentFileName() + ": " + std::strerror(errno);
    return;
  }
  // Requests must not wait for the disk: lines go through the file's own writer, which tells
  // the listener once they are in the file.
  opened->StartBackgroundWriter([this](std::size_t told) { Tell(told); });
  opened->SetQueueLimit(options.queue_limit);
  file_ = std::move(opened);
  file_->WriteLine(1, "[NOTE] Start Application", true);
}

Log::~Log() {
  // The file's writer writes out every line before it stops; the listener hears no more.
  {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    listener_.reset();
  }
  file_.reset();
}

std::string Log::FileName() const {
  return file_ ? file_->FileName() : std::string();
}

void Log::Tell(std::size_t lines) {
  std::shared_ptr<const Listener> listener;
  {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    listener = listener_;
  }
  if (!listener || !*listener) return;
  for (std::size_t i = 0; i < lines; ++i) (*listener)();
}

void Log::Write(std::string line) {
  // The file's writer stamps, converts and writes the line, mirrors it, and tells the
  // listener once it is in the file.
  if (file_ && file_->HasBackgroundWriter()) {
    file_->QueueLine(std::move(line), true, mirror_);
    return;
  }
  if (mirror_) {
    // One write per line, so that lines of several threads never mix; the error blocks'
    // CR LF become plain line breaks.
    std::string text;
    text.reserve(line.size() + 1);
    for (const char c : line) {
      if (c != '\r') text += c;
    }
    text += '\n';
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    (void)written;  // a closed stderr costs the mirror only
  }
  if (file_) file_->QueueLine(std::move(line), true);
}

void Log::Note(std::string_view text, int code) {
  if (!file_ && !mirror_) return;
  std::string line;
  if (text.empty() || text[0] != '[') {
    line.reserve(7 + text.size());
    line.append("[NOTE] ").append(text);
  } else if (code != 0) {
    line.append(text).append(" (code = ").append(std::to_string(code)).append(") ");
  } else {
    line.assign(text);
  }
  Write(std::move(line));
}

void Log::NoteAround(std::string_view before, std::string_view outside, std::string_view after) {
  if (!file_ && !mirror_) return;
  // Tagged as Note tells it: by the first character of the whole line.
  const std::string_view first = !before.empty() ? before : !outside.empty() ? outside : after;
  const bool tagged = !first.empty() && first[0] == '[';
  std::string line;
  line.reserve(7 + before.size() + outside.size() + after.size() + 8);
  if (!tagged) line.append("[NOTE] ");
  line.append(before);
  AppendLogText(line, outside);
  line.append(after);
  Write(std::move(line));
}

void Log::Error(const std::exception& error, std::string_view module, std::string_view action) {
  if (!file_ && !mirror_) return;
  std::string line = "[ERROR] \r\n> Module: ";
  line += module;
  line += "\r\n> Action: ";
  line += action;
  line += "\r\n> Class: " + ClassNameOf(error) + "\r\n> Message: " + error.what();
  Write(std::move(line));
}

void Log::Flush() {
  if (file_) file_->WaitWritten();
}

void Log::Reopen() {
  if (file_) file_->Reopen();
}

int Log::KeepFiles(int count) {
  if (!file_ || count < 1) return 0;
  file_->WaitWritten();
  const std::string current = file_->CurrentFileName();
  const std::string start = prefix_ + "_";
  struct Found {
    std::string path;
    struct timespec changed;
  };
  std::vector<Found> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(start, 0) != 0 || !name.ends_with(".txt") || !entry.is_regular_file(ec)) {
      continue;
    }
    struct stat st;
    if (::stat(entry.path().c_str(), &st) != 0) continue;
    files.push_back({entry.path().string(), st.st_mtim});
  }
  // Newest first; the file being written counts as the newest whatever its time.
  std::sort(files.begin(), files.end(), [&](const Found& a, const Found& b) {
    if ((a.path == current) != (b.path == current)) return a.path == current;
    if (a.changed.tv_sec != b.changed.tv_sec) return a.changed.tv_sec > b.changed.tv_sec;
    return a.changed.tv_nsec > b.changed.tv_nsec;
  });
  int deleted = 0;
  for (std::size_t i = static_cast<std::size_t>(count); i < files.size(); ++i) {
    if (::unlink(files[i].path.c_str()) == 0) ++deleted;
  }
  return deleted;
}

uint64_t Log::LinesDropped() const {
  return file_ ? file_->LinesDropped() : 0;
}

void Log::SetListener(Listener listener) {
  // Lines logged before the change are told to the listener that was set then.
  Flush();
  auto held = listener ? std::make_shared<const Listener>(std::move(listener)) : nullptr;
  std::lock_guard<std::mutex> lock(listener_mutex_);
  listener_ = std::move(held);
}

void AppendLogText(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.reserve(out.size() + text.size());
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
}

std::string LogText(std::string_view text) {
  std::string out;
  AppendLogText(out, text);
  return out;
}

std::string Log::Tail() {
  if (!file_) return {};
  file_->WaitWritten();
  // The numbered file InitLog writes: the configured name with ".01" before ".txt".
  std::string name = file_->FileName();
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
