/*
 * Reads whole files into strings and replaces files by way of a temporary one. WriteFileReplacing
 * gets a fresh file from CreateSibling, fills it with WriteAll and renames it only when the steps
 * before have succeeded; otherwise it removes the temporary file.
 */
#include "util/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace px {

namespace {

// A new file beside FileName that no one else uses; -1 when none can be created. Created
// 0600 when a mode will be set afterwards, so it is never wider open than the result.
int CreateSibling(const std::string& FileName, bool modeFollows, std::string& name) {
  // The process id keeps processes apart and the shared counter keeps threads apart; a name looks
  // like "a.ini.812.0.tmp".
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = FileName + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
    const int fd =
        ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, modeFollows ? 0600 : 0666);
    // Only a name already taken leads to another try with the next number; any other error ends
    // the search.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

bool WriteAll(int Fd, std::string_view Bytes) {
  while (!Bytes.empty()) {
    const ssize_t n = ::write(Fd, Bytes.data(), Bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    Bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ReadFileText(const std::string& FileName) {
  std::ifstream in(FileName, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open file \"" + FileName + "\"");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Cannot read file \"" + FileName + "\"");
  return ss.str();
}

std::optional<std::string> TryReadFile(const std::string& FileName) {
  std::ifstream in(FileName, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

bool WriteFileReplacing(const std::string& FileName, std::string_view Bytes,
                        std::optional<mode_t> Mode) {
  std::string tmp;
  const int fd = CreateSibling(FileName, Mode.has_value(), tmp);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, Bytes);
  // fchmod ignores the umask, unlike the mode given to open. It runs before the rename, so the new
  // file never stands under its final name with another mode.
  if (ok && Mode && ::fchmod(fd, *Mode) != 0) ok = false;
  // Closed even after a failure, and checked because some file systems report a failed write only
  // here.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), FileName.c_str()) != 0) ok = false;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace px
