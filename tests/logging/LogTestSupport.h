// Helpers shared by the logging tests: a private temporary folder and readers of log files.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "codec/Utf16.h"
#include "util/Files.h"

namespace px::test {

// The time stamp that starts every stamped line.
inline constexpr const char* kStampRe = R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}> )";

// Reads a file as it is on disk (a log with a background writer is flushed first).
inline std::string ReadBytes(const std::string& path) {
  return TryReadFile(path).value_or("");
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A UTF-16LE log file with its byte-order mark holding the given UTF-8 lines.
inline void WriteLogFile(const std::string& path, const std::vector<std::string>& lines,
                         size_t padTo = 0) {
  std::string bytes = "\xFF\xFE";
  for (const auto& l : lines) bytes += Utf8ToUtf16LE(l + "\r\n");
  while (bytes.size() < padTo) bytes += Utf8ToUtf16LE("x");
  WriteBytes(path, bytes);
}

// The lines of a UTF-16LE log file (byte-order mark required), split at CR LF.
inline std::vector<std::string> ReadLogLines(const std::string& path) {
  const std::string bytes = ReadBytes(path);
  if (bytes.size() < 2 || bytes.compare(0, 2, "\xFF\xFE") != 0)
    throw std::runtime_error("no byte-order mark in " + path);
  const std::string text = Utf16ToUtf8(std::string_view(bytes).substr(2));
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t pos; (pos = text.find("\r\n", start)) != std::string::npos; start = pos + 2)
    lines.push_back(text.substr(start, pos - start));
  if (start != text.size()) lines.push_back(text.substr(start));  // unterminated tail
  return lines;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline long long FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Sets a file's (or a link's own) modification time to the given number of days ago.
inline void SetAgeDays(const std::string& path, double days) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= static_cast<time_t>(days * 86400);
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat failed on " + path);
}

inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  return names;
}

// Local date as "YYYY-MM-DD".
inline std::string Today() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace px::test
