// The application log of the process and the helpers every other module writes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "logging/RotatingLogFile.h"
#include "util/ProcessPaths.h"

namespace px {

// The process-wide log, or null. Created by InitLog, released by FreeLog.
std::shared_ptr<RotatingLogFile> GetAppLog();

// Creates the log in LogDir() (or in logDir when given) as
// <Prefix>_<date>_<time>.01.txt and writes "[NOTE] Start Application". Failure leaves
// the process without a log and reports nothing. When the file reaches its limit it becomes
// <...>.02.txt (replacing the one before) and a new .01 file starts.
void InitLog(const std::string& Prefix, const std::string& logDir = "");
// Writes out every line logged so far, then releases the log.
void FreeLog();

// LogNote and LogError format the line on the calling thread and queue it; the log's own
// thread writes the queue out within RotatingLogFile::kWriteDelayMs, on FlushLog, FreeLog,
// ShowLogTail and GetLog, and on a fatal signal. A caller never waits for the disk.
void LogNote(const std::string& S, int Code = 0);
void LogError(const std::exception& E, const std::string& Module, const std::string& Action);

// Returns when every line logged before the call is in the file and the listener was told.
void FlushLog();
// Lines lost since the process started: dropped while the queue of unwritten lines was full
// (a note in the log tells how many), or refused by the file.
uint64_t LogLinesDropped();
// The most bytes of unwritten text held for the log (default 64 MiB), now and for later logs.
void SetLogQueueLimit(size_t bytes);
// The size limit in kilobytes of logs created later by InitLog (default 10000).
void SetLogFileLimit(uint32_t kilobytes);

// Outside text (identifiers, names, addresses a peer sent) as it goes into a log line:
// control characters become visible escapes (\r, \n, \t, \xNN, \u0085, \u2028), so that
// such a text can never start a line of its own. Everything else is kept as it is.
std::string LogText(std::string_view text);

// A listener told after lines written by LogNote / LogError (the desktop window), once per
// line, on the log's writer thread once the line is in the file. It must only post, never
// block.
using LogListener = std::function<void()>;
void SetLogListener(LogListener listener);

// The last 101 lines of the application log's numbered file, in file order, each followed
// by CR LF, then one empty line (what the window's log box shows). Empty without a log;
// throws std::runtime_error when the file cannot be opened.
std::string ShowLogTail();

}  // namespace px
