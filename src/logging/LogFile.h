// LogFile: a thread-safe writer of time-stamped UTF-16LE lines, rotated by size or by day.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace px {

// How a full log makes room.
enum class LogFileMode {
  // One file; when full it is moved to a name with the moment in it and a new one starts.
  kSingle,
  // <base>.01<ext> is written; when full the numbered files shift up by one (.01 becomes .02
  // and so on), the oldest beyond `keep` is deleted, and a new .01 starts.
  kNumbered,
  // <base>.<YYYY-MM-DD><ext>, one file a day, never rotated by size; files older than `keep`
  // days are deleted when a new day's file starts.
  kDaily,
};

struct LogFileOptions {
  std::string path;         // the configured name, full path (UTF-8)
  uint32_t max_kb = 10000;  // the size limit of kSingle and kNumbered, in kilobytes
  int level = 1;            // lines of a higher level are not written
  LogFileMode mode = LogFileMode::kSingle;
  int keep = 1;                 // files (kNumbered) or days (kDaily) kept
  bool with_user_name = false;  // ".[user]" after the base name
};

class LogFile {
 public:
  explicit LogFile(LogFileOptions options);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Writes text (UTF-8) as one line when level <= the log's level; returns the line.
  // Without a background writer the line is in the file on return, and a failed write
  // throws std::runtime_error("Error Write To File \"<name>\""). With one, the line is
  // formatted here and queued; tell marks it for the after-write callback.
  std::string WriteLine(int level, const std::string& text, bool stamp, bool tell = false);
  // Writes text as one stamped line of level 1, stamped with the moment of the call. With a
  // background writer the caller only hands over the text: the stamp, the conversion to
  // UTF-16 and the write happen on the writer's thread.
  // mirror: the writer also writes the text to stderr (as UTF-8, without the stamp, CR LF as
  // LF), behind the file.
  void QueueLine(std::string text, bool tell, bool mirror = false);
  // Whether lines are handed to a background writer (which then also mirrors them).
  bool HasBackgroundWriter() const { return writer_ != nullptr; }
  // Queued lines written out, then the operating system's buffers flushed.
  void Flush();
  // Queued lines written out, then the file closed and opened again by its name: after a
  // tool moved the file away, lines go to a new file of that name.
  void Reopen();
  // The whole current file as UTF-8, its byte-order mark included as the first character
  // (every line queued before the call included).
  std::string ReadAll();

  // From now on lines are queued and written by a thread of the log's own, in order, in few
  // write() calls: at the latest kWriteDelayMs after they were queued, on WaitWritten, on
  // destruction, and on a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT). afterWrite
  // runs on that thread once a batch is in the file, with the number of lines in it that were
  // queued with tell set. Call once, before other threads can reach the object.
  void StartBackgroundWriter(std::function<void(size_t told)> afterWrite);
  // Returns when every line queued before the call is in the file and its callback has run.
  // Returns at once without a background writer, or when called on the writer thread.
  void WaitWritten();
  // The most bytes of text the queue holds; a line that does not fit is dropped and counted.
  void SetQueueLimit(size_t bytes);
  // Lines lost since creation: dropped while the queue was full, or refused by the file.
  uint64_t LinesDropped() const;
  static constexpr int kWriteDelayMs = 50;
  static constexpr size_t kDefaultQueueLimit = size_t{64} << 20;
  // "DD.MM.YYYY HH:NN:SS.ZZZ> ", the stamp every line begins with.
  static std::string LineStamp();

  // The queue and its thread (LogWriter.cpp).
  class Writer;

  // The file actually being written (differs from the configured name in modes 1 and 2).
  std::string CurrentFileName() const;
  const std::string& FileName() const { return options_.path; }
  // False while no file is open (lines are then dropped).
  bool IsOpen() const;

 private:
  void OpenLogFile();
  void WriteToFile(const std::string& text);
  static std::string GetCurrentUser();

  // Parts of the configured name: directory with its trailing '/', extension with its dot, and the
  // base (with ".[user]" when the user name is wanted).
  struct NameParts {
    std::string dir, ext, base;
  };
  NameParts SplitName() const;
  void OpenCurrent();
  void RotateFull(const NameParts& parts);
  void CleanOldDailyFiles(const NameParts& parts) const;

  // A line as its caller handed it over; the writer formats it.
  struct QueuedLine {
    std::string text;                              // UTF-8, without the stamp and the line break
    std::chrono::system_clock::time_point when{};  // for the stamp
    bool stamp = false;
    bool tell = false;
    bool mirror = false;
  };
  struct BatchResult {
    size_t told = 0;  // lines marked tell
    size_t lost = 0;  // lines the file refused
  };
  // Writes a batch taken from the queue (on the writer thread), rotating at the same points
  // as lines written one by one. A line the file refuses is lost whole: what a failed write
  // left of it is cut off again, so the next line never joins a part of it.
  BatchResult WriteBatch(const std::vector<QueuedLine>& batch);
  // Appends a failed write's part line to the file again as its own line ending (when the
  // file could not be cut back), before anything else is written.
  bool MendBrokenTail();
  friend class Writer;
  std::unique_ptr<Writer> writer_;
  // The formatted lines of a batch, and where each ends in it (writer thread only).
  std::string chunk_;
  std::vector<size_t> line_ends_;
  // Bytes of a line cut short by a failed write that could not be cut off the file.
  size_t broken_tail_ = 0;

  const LogFileOptions options_;
  int handle_ = 0;
  // Shared by writers of lines (an O_APPEND write() never mixes with another), held alone
  // to rotate or close the file and by the readers of the state.
  mutable std::shared_mutex lock_;
  // Counts the files opened, so that of several writers who all saw the file full only the
  // first rotates it.
  uint64_t open_count_ = 0;
  // Bytes in the open file, counted by the writers so that no line needs a stat of the file.
  std::atomic<uint64_t> size_{0};
  std::string current_name_;
};

}  // namespace px
