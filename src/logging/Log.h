// The application log: the object every part of a program writes its notes and error blocks
// through. The host makes one at start and hands it to whatever writes (the server object,
// the registry, the certificate generator, the windows); nothing finds it through a global.
// Lines go to a LogFile's background writer, so a caller never waits for the disk.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/LogFile.h"

namespace px {

struct LogOptions {
  // Where the files go; empty: LogDir() (PX_LOG_DIR, else "Logs" in the home folder). The
  // folder is made when missing (one level only).
  std::string folder;
  // The files are <prefix>_<DD.MM.YYYY>_<HH-NN-SS>.01.txt, and .02.txt once the first is full.
  std::string prefix = "log";
  uint32_t file_limit_kb = 10000;
  // The most bytes of unwritten text held; a line that does not fit is dropped and counted.
  std::size_t queue_limit = LogFile::kDefaultQueueLimit;
  // Each line also goes to stderr as UTF-8, without the time stamp (a service's supervisor,
  // journald say, stamps and keeps it).
  bool mirror_to_stderr = false;
};

class Log {
 public:
  // A log that writes nowhere: every line is dropped without a word (tools, and tests that
  // do not read the log).
  Log();
  // Opens the log's first file and writes "[NOTE] Start Application". A log whose folder or
  // file cannot be made writes to no file (its stderr mirror still runs); OpenError() says
  // why.
  explicit Log(const LogOptions& options);
  // Every line logged is in the file before the object goes.
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  bool IsOpen() const { return file_ != nullptr; }
  // Why the file could not be opened; empty when it was.
  const std::string& OpenError() const { return open_error_; }
  // The configured file name (the numbered file actually written has ".01" before ".txt").
  std::string FileName() const;

  // A note: "[NOTE] " + text, unless text begins with a tag of its own ("[ERROR] ",
  // "[WARNING] "); such a line gets " (code = N) " after it when code is not 0.
  void Note(std::string_view text, int code = 0);
  // The note before + LogText(outside) + after, built in one go (the lines every request
  // writes).
  void NoteAround(std::string_view before, std::string_view outside, std::string_view after);
  // An error block of five lines: "[ERROR] ", "> Module: ", "> Action: ", "> Class: " (the
  // exception's type) and "> Message: ".
  void Error(const std::exception& error, std::string_view module, std::string_view action);

  // Returns when every line logged before the call is in the file and the listener was told.
  void Flush();
  // Every line logged so far written out, then the file closed and opened again by its name
  // (after a log rotation tool moved it away, a new file of that name starts).
  void Reopen();
  // Deletes the oldest files of this log's prefix in its folder until at most count are left,
  // the file being written among them (count below 1: keeps all). The number deleted.
  int KeepFiles(int count);
  // Lines lost: dropped while the queue of unwritten lines was full (a note in the log tells
  // how many), or refused by the file.
  uint64_t LinesDropped() const;
  // Told once per line written by Note / Error, on the log's writer thread once the line is
  // in the file (the desktop window shows the tail then). It must only post, never block.
  using Listener = std::function<void()>;
  void SetListener(Listener listener);

  // The last 101 lines of the numbered file, in file order, each followed by CR LF, then one
  // empty line (what the window's log box shows). Empty without a file; throws
  // std::runtime_error when the file cannot be opened.
  std::string Tail();

  // The file itself (null when not open), for tests that look at what was written.
  LogFile* File() { return file_.get(); }

 private:
  void Write(std::string line);
  void Tell(std::size_t lines);

  std::unique_ptr<LogFile> file_;
  std::string open_error_;
  std::string folder_;  // where the files are, without a trailing '/'
  std::string prefix_;
  bool mirror_ = false;
  std::mutex listener_mutex_;  // guards listener_
  std::shared_ptr<const Listener> listener_;
};

// Outside text (identifiers, names, addresses a peer sent) as it goes into a log line:
// control characters become visible escapes (\r, \n, \t, \xNN, \u0085, \u2028), so that
// such a text can never start a line of its own. Everything else is kept as it is.
std::string LogText(std::string_view text);
// The same, appended to out.
void AppendLogText(std::string& out, std::string_view text);

}  // namespace px
