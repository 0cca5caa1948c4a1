// RotatingLogFile: a thread-safe writer of time-stamped UTF-16LE lines, rotated by size or by day.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace px {

class RotatingLogFile {
 public:
  // AFileName: full path (UTF-8). AMaxSize in kilobytes. AType_log: 0 single file,
  // 1 numbered files, 2 daily files. ACnt_Files: files kept (mode 1) or days kept (mode 2).
  RotatingLogFile(std::string AFileName, uint32_t AMaxSize, int ALog_Level, int AType_log,
                  int ACnt_Files, bool AUseUserName);
  ~RotatingLogFile();
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  // Writes S (UTF-8) as one line when ALog_Level <= the log's level; returns the line.
  // Throws std::runtime_error("Error Write To File \"<name>\"") when the write fails.
  std::string WriteStringInfo(int ALog_Level, const std::string& S, bool TimeStamp);
  void Flush();
  // The whole current file as UTF-8, its byte-order mark included as the first character.
  std::string GetLog();

  // The file actually being written (differs from the configured name in modes 1 and 2).
  std::string CurrentFileName() const;
  const std::string& FileName() const { return file_name_; }
  // False while no file is open (lines are then dropped).
  bool IsOpen() const;

 private:
  void OpenLogFile();
  void WriteToFile(const std::string& text);
  static std::string GetCurrentUser();

  // Parts of file_name_: directory with its trailing '/', extension with its dot, and the
  // base (with ".[user]" when the user name is wanted).
  struct NameParts {
    std::string dir, ext, base;
  };
  NameParts SplitName() const;
  void OpenCurrent();
  void RotateFull(const NameParts& parts);
  void CleanOldDailyFiles(const NameParts& parts) const;

  int handle_ = 0;
  std::string file_name_;
  uint32_t max_size_;
  int log_level_;
  // Shared by writers of lines (an O_APPEND write() never mixes with another), held alone
  // to rotate or close the file and by the readers of the state.
  mutable std::shared_mutex lock_;
  // Counts the files opened, so that of several writers who all saw the file full only the
  // first rotates it.
  uint64_t open_count_ = 0;
  // Bytes in the open file, counted by the writers so that no line needs a stat of the file.
  std::atomic<uint64_t> size_{0};
  int type_log_;
  int cnt_files_;
  bool use_user_name_;
  std::string current_name_;
};

}  // namespace px
