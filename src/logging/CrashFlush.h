// The last words of a dying process: on a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT) one registered function writes out what is still queued for the log, then the
// process dies as it would have without it.
#pragma once

#include <csignal>

namespace px {

// The signals whose default action ends the process with a fault.
inline constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// flush(context) is what runs on a fatal signal. It may only do what is async-signal-safe.
// One function at a time: a later call replaces an earlier one only once that is cleared.
// The handlers are installed by the first call.
using CrashFlushFunction = void (*)(void* context);
void SetCrashFlush(CrashFlushFunction flush, void* context);
// Unregisters context (when it is the one registered); returns once no crash handler can be
// using it any more.
void ClearCrashFlush(void* context);

}  // namespace px
