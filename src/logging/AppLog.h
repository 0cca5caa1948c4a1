// The application log of the process and the helpers every other module writes through.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "logging/RotatingLogFile.h"
#include "util/ProcessPaths.h"

namespace px {

// The process-wide log, or null. Created by InitLog, released by FreeLog.
std::shared_ptr<RotatingLogFile> GetAppLog();

// Creates the log in ExeDir() + "Logs" (or in logDir when given) as
// <Prefix>_<date>_<time>.01.txt and writes "[NOTE] Start Application". Failure leaves
// the process without a log and reports nothing.
void InitLog(const std::string& Prefix, const std::string& logDir = "");
void FreeLog();

void LogNote(const std::string& S, int Code = 0);
void LogError(const std::exception& E, const std::string& Module, const std::string& Action);

// A listener told after every line written by LogNote / LogError (the desktop window).
// It is called on the writing thread and must only post, never block.
using LogListener = std::function<void()>;
void SetLogListener(LogListener listener);

// The last 101 lines of the application log's numbered file, in file order, each followed
// by CR LF, then one empty line (what the window's log box shows). Empty without a log;
// throws std::runtime_error when the file cannot be opened.
std::string ShowLogTail();

}  // namespace px
