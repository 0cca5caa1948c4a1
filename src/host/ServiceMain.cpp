#include "host/ServiceMain.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "broker/Broker.h"
#include "host/BrokerFrontEnd.h"
#include "logging/AppLog.h"
#include "util/ProcessPaths.h"

namespace px {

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

int RunService() {
  InitLog("Log_PX_Service");
  if (!GetAppLog()) {
    // The service runs on, but an administrator must know where its log is not.
    const std::string dir = LogDir();
    std::fprintf(stderr, "pxserver: no log file can be made in %s: %s\n", dir.c_str(),
                 std::strerror(::access(dir.c_str(), W_OK | X_OK) == 0 ? EIO : errno));
  }
  int status = 0;
  {
    Broker broker(BrokerFrontEnd);
    bool started = false;
    try {
      // In service mode every listener with a port set must run: a service that lost one
      // would look healthy to its supervisor while half of it is missing.
      started =
          broker.ReadSettings() == 0 && broker.StartService() == 0 && broker.AllListenersRun();
    } catch (const std::exception& e) {
      LogError(e, "PX_Service", "ServiceStart");
    }
    if (!started) {
      // The causes go to stderr (which journald keeps) as well as to the log.
      broker.StopService();
      for (const std::string& problem : broker.StartProblems())
        std::fprintf(stderr, "pxserver: %s\n", problem.c_str());
      std::fprintf(stderr, "pxserver: the service did not start; the log is in %s\n",
                   LogDir().c_str());
      status = 1;
    } else {
      std::printf("pxserver: running (http port %d, https port %d); stop with SIGTERM or Ctrl+C\n",
                  broker.HttpPort(), broker.HttpsPort());
      std::fflush(stdout);
      sigset_t set = StopSignals();
      int sig = 0;
      while (sigwait(&set, &sig) != 0) {
      }
      if (broker.StopService() != 0) status = 1;
    }
  }
  FreeLog();
  return status;
}

}  // namespace px
