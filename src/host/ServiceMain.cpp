#include "host/ServiceMain.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>

#include "logging/AppLog.h"

namespace px {

std::unique_ptr<Broker> PlexaServer;

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  // Every thread made later inherits the mask, so only sigwait below sees the signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool ServiceStart() {
  if (!GetAppLog()) InitLog("Log_PX_Service");
  if (!PlexaServer) PlexaServer = std::make_unique<Broker>();
  try {
    if (PlexaServer->ReadSettings() == 0 && PlexaServer->StartService() == 0) return true;
    // The server has written its own error lines. A service with nothing listening must not
    // look as if it runs: free everything and report the failure to the caller.
    ServiceStop();
    return false;
  } catch (const std::exception& e) {
    LogError(e, "PX_Service", "ServiceStart");
    PlexaServer.reset();
    FreeLog();
    return false;
  }
}

void ServiceStop() {
  std::exception_ptr error;
  if (PlexaServer) {
    try {
      PlexaServer->StopService();
    } catch (...) {
      error = std::current_exception();
    }
  }
  PlexaServer.reset();
  FreeLog();
  if (error) std::rethrow_exception(error);
}

int RunService() {
  if (!ServiceStart()) {
    std::fprintf(stderr, "pxserver: the service did not start; see the log in %sLogs\n",
                 ExeDir().c_str());
    return 1;
  }
  std::printf("pxserver: running (http port %d, https port %d); stop with SIGTERM or Ctrl+C\n",
              PlexaServer->HttpPort(), PlexaServer->HttpsPort());
  std::fflush(stdout);
  sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  try {
    ServiceStop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pxserver: error while stopping: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace px
