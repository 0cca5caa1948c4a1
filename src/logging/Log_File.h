// TLogFile: a thread-safe writer of time-stamped UTF-16LE lines, rotated by size or by day.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace px {

class TLogFile {
 public:
  // AFileName: full path (UTF-8). AMaxSize in kilobytes. AType_log: 0 single file,
  // 1 numbered files, 2 daily files. ACnt_Files: files kept (mode 1) or days kept (mode 2).
  TLogFile(std::string AFileName, uint32_t AMaxSize, int ALog_Level, int AType_log, int ACnt_Files,
           bool AUseUserName);
  ~TLogFile();
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  // Writes S (UTF-8) as one line when ALog_Level <= the log's level; returns the line.
  // Throws std::runtime_error("Error Write To File \"<name>\"") when the write fails.
  std::string WriteStringInfo(int ALog_Level, const std::string& S, bool TimeStamp);
  void Flush();
  // The whole current file as UTF-8, its byte-order mark included as the first character.
  std::string GetLog();

  // The file actually being written (differs from the configured name in modes 1 and 2).
  std::string CurrentFileName() const;
  const std::string& FileName() const { return FFileName; }
  // False while no file is open (lines are then dropped).
  bool IsOpen() const;

 private:
  void OpenLogFile();
  void WriteToFile(const std::string& text);
  static std::string GetCurrentUser();

  // Parts of FFileName: directory with its trailing '/', extension with its dot, and the
  // base (with ".[user]" when the user name is wanted).
  struct NameParts {
    std::string dir, ext, base;
  };
  NameParts SplitName() const;
  void OpenCurrent();
  void RotateFull(const NameParts& parts);
  void CleanOldDailyFiles(const NameParts& parts) const;

  int FHandle = 0;
  std::string FFileName;
  uint32_t FMaxSize;
  int FLog_Level;
  // Shared by writers of lines (an O_APPEND write() never mixes with another), held alone
  // to rotate or close the file and by the readers of the state.
  mutable std::shared_mutex FLock;
  // Counts the files opened, so that of several writers who all saw the file full only the
  // first rotates it.
  uint64_t FOpenCount = 0;
  // Bytes in the open file, counted by the writers so that no line needs a stat of the file.
  std::atomic<uint64_t> FSize{0};
  int FType_log;
  int FCnt_Files;
  bool FUseUserName;
  std::string FCurrentName;
};

}  // namespace px
