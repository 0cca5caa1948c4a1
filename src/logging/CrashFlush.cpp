#include "logging/CrashFlush.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>

namespace px {

namespace {

// What the handler runs, and whether a crash is being handled. A process has one
// application log, hence one such function.
std::atomic<void*> gContext{nullptr};
std::atomic<CrashFlushFunction> gFlush{nullptr};
std::atomic<bool> gCrashing{false};
std::atomic<bool> gCrashWritten{false};
struct sigaction gPreviousActions[std::size(kCrashSignals)];

// Fatal signals: lines still queued are written before the process dies. The handler may
// run while any thread is anywhere, so it keeps to what is async-signal-safe: atomics, a
// try-lock on spin locks, write() on the descriptor the writer already opened, poll() as a
// sleep, sigaction() and raise(). It allocates nothing, formats nothing and never rotates
// (a crash may leave the file a little over its limit). It waits a bounded time for the
// writer to finish a batch in hand and gives up on a lock that the crashing thread holds
// itself. Then the previous action (normally the default one) is put back and the signal
// raised again, so the process dies as it would have without the log: core dump, exit
// status and a sanitizer's report unchanged.
void OnFatalSignal(int sig, siginfo_t*, void*) {
  const int savedErrno = errno;
  if (!gCrashing.exchange(true)) {
    void* context = gContext.load();
    const CrashFlushFunction flush = gFlush.load();
    if (context && flush) flush(context);
    gCrashWritten = true;
  } else {
    // Another thread crashes at the same time: let the first finish writing.
    for (int i = 0; i < 2000 && !gCrashWritten.load(); ++i) ::poll(nullptr, 0, 1);
  }
  for (size_t i = 0; i < std::size(kCrashSignals); ++i) {
    if (kCrashSignals[i] == sig) ::sigaction(sig, &gPreviousActions[i], nullptr);
  }
  // Delivered when the handler returns (the signal is blocked meanwhile); a fault that
  // raised it happens again on return as well.
  ::raise(sig);
  errno = savedErrno;
}

void InstallFatalSignalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (size_t i = 0; i < std::size(kCrashSignals); ++i) {
      struct sigaction action {};
      action.sa_sigaction = OnFatalSignal;
      action.sa_flags = SA_SIGINFO;
      sigemptyset(&action.sa_mask);
      ::sigaction(kCrashSignals[i], &action, &gPreviousActions[i]);
    }
  });
}

}  // namespace

void SetCrashFlush(CrashFlushFunction flush, void* context) {
  InstallFatalSignalHandlers();
  void* none = nullptr;
  // The function is set before the context: the handler runs it only once both are there.
  if (gContext.load() == nullptr) gFlush.store(flush);
  gContext.compare_exchange_strong(none, context);
}

void ClearCrashFlush(void* context) {
  gContext.compare_exchange_strong(context, nullptr);
  // A crash handler that may already use it: the process is about to die.
  while (gCrashing.load()) ::pause();
}

}  // namespace px
