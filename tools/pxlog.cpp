// pxlog: prints the broker's UTF-16LE log files as UTF-8. "-f" keeps following the log as
// it grows, through its rotations and on to the newest file of the same name prefix in the
// folder (a restarted broker starts a new one); "-e" prints only the error entries.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "codec/Utf16.h"
#include "util/Version.h"

namespace {

constexpr const char* kUsage =
    "Usage: pxlog [-f] [-e] FILE\n"
    "Prints a log file of pxserver or pxdesk (UTF-16LE) as UTF-8 text.\n"
    "  -f         follow the file as it grows, across rotations, and on to the newest\n"
    "             file of the same prefix in its folder; stop with Ctrl+C\n"
    "  -e         print only error entries (an \"[ERROR]\" line and the lines that\n"
    "             continue it)\n"
    "  --help     show this text\n"
    "  --version  show the version\n"
    "Exit status: 0 done, 1 the file cannot be read, 2 usage error.\n";

// Every entry starts with "DD.MM.YYYY HH:NN:SS.ZZZ> "; lines without it continue the entry.
const std::regex kStamp(R"(^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}> )");
// The start moment in a log's file name: <prefix>_DD.MM.YYYY_HH-NN-SS<numbering>.txt
const std::regex kNameStamp(R"(^(.*_)\d\d\.\d\d\.\d{4}_\d\d-\d\d-\d\d\..*txt$)");

class LogPrinter {
 public:
  explicit LogPrinter(bool errors_only) : errors_only_(errors_only) {}

  // Takes the next bytes of the file (its first ones when at_start).
  void Feed(const char* data, size_t size, bool at_start) {
    if (at_start) {
      pending_.clear();
      skip_bom_ = true;
    }
    pending_.append(data, size);
    if (skip_bom_ && pending_.size() >= 2) {
      if (pending_.compare(0, 2, "\xFF\xFE") == 0) pending_.erase(0, 2);
      skip_bom_ = false;
    }
    size_t start = 0;
    for (size_t i = 0; i + 1 < pending_.size(); i += 2) {
      if (pending_[i] == '\n' && pending_[i + 1] == '\0') {
        Line(std::string_view(pending_).substr(start, i - start));
        start = i + 2;
      }
    }
    pending_.erase(0, start);
  }

  // The file ended (or is left for another): a last line without its break is printed too.
  void Finish() {
    if (!pending_.empty()) Line(pending_);
    pending_.clear();
    std::fflush(stdout);
  }

 private:
  void Line(std::string_view bytes) {
    if (bytes.size() >= 2 && bytes[bytes.size() - 2] == '\r' && bytes[bytes.size() - 1] == '\0')
      bytes.remove_suffix(2);
    const std::string text = px::Utf16ToUtf8(bytes);
    std::smatch m;
    if (std::regex_search(text, m, kStamp)) {
      in_error_ = text.compare(m.length(0), 7, "[ERROR]") == 0;
    }
    if (errors_only_ && !in_error_) return;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
  }

  bool errors_only_;
  bool in_error_ = false;
  bool skip_bom_ = true;
  std::string pending_;
};

// Reads what is left of fd into the printer; false on a read error.
bool Drain(int fd, LogPrinter& printer, bool& at_start) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    printer.Feed(buf, static_cast<size_t>(n), at_start);
    at_start = false;
  }
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Newer(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec > b.st_mtim.tv_sec
                                              : a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

// The newest file of the same prefix as `current` in its folder, when it is another file
// written after `current` was last; "" otherwise.
std::string NewerSibling(const std::string& current, const struct stat& current_stat) {
  std::smatch m;
  const std::string name = NameOf(current);
  if (!std::regex_match(name, m, kNameStamp)) return {};
  const std::string prefix = m[1];
  const std::string dir = DirOf(current);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {};
  std::string best;
  struct stat best_stat = current_stat;
  while (const dirent* e = ::readdir(d)) {
    const std::string candidate = e->d_name;
    if (candidate == name || candidate.compare(0, prefix.size(), prefix) != 0 ||
        !std::regex_match(candidate, kNameStamp))
      continue;
    struct stat st;
    const std::string path = dir + "/" + candidate;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_ino == current_stat.st_ino) continue;
    if (Newer(st, best_stat)) {
      best = path;
      best_stat = st;
    }
  }
  ::closedir(d);
  return best;
}

int Follow(std::string path, int fd, LogPrinter& printer, bool at_start) {
  for (;;) {
    if (!Drain(fd, printer, at_start)) {
      std::fprintf(stderr, "pxlog: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
      ::close(fd);
      return 1;
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    struct stat open_stat, path_stat;
    if (::fstat(fd, &open_stat) != 0) continue;
    std::string next;
    // Rotated: the name now holds a new file (the old one was renamed or removed), or the
    // file was cut short.
    if (::stat(path.c_str(), &path_stat) == 0 &&
        (path_stat.st_ino != open_stat.st_ino || path_stat.st_dev != open_stat.st_dev)) {
      next = path;
    } else if (::lseek(fd, 0, SEEK_CUR) > open_stat.st_size) {
      next = path;
    } else {
      next = NewerSibling(path, open_stat);
    }
    if (next.empty()) continue;
    // What the old file still had arrives before the new file's first line.
    if (!Drain(fd, printer, at_start)) continue;
    const int next_fd = ::open(next.c_str(), O_RDONLY | O_CLOEXEC);
    if (next_fd < 0) continue;
    printer.Finish();
    ::close(fd);
    fd = next_fd;
    path = next;
    at_start = true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool follow = false, errors_only = false;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::fputs(px::VersionLine("pxlog").c_str(), stdout);
      return 0;
    }
    if (arg == "-f") {
      follow = true;
    } else if (arg == "-e") {
      errors_only = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "pxlog: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    } else if (file.empty()) {
      file = arg;
    } else {
      std::fprintf(stderr, "pxlog: one file only\n%s", kUsage);
      return 2;
    }
  }
  if (file.empty()) {
    std::fprintf(stderr, "pxlog: no file named\n%s", kUsage);
    return 2;
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "pxlog: cannot open %s: %s\n", file.c_str(), std::strerror(errno));
    return 1;
  }
  LogPrinter printer(errors_only);
  if (follow) return Follow(file, fd, printer, true);
  bool at_start = true;
  const bool read = Drain(fd, printer, at_start);
  const int err = errno;
  ::close(fd);
  printer.Finish();
  if (!read) {
    std::fprintf(stderr, "pxlog: cannot read %s: %s\n", file.c_str(), std::strerror(err));
    return 1;
  }
  return 0;
}
