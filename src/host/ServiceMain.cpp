#include "host/ServiceMain.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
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
  int status = 0;
  {
    Broker broker(BrokerFrontEnd);
    bool started = false;
    try {
      started = broker.ReadSettings() == 0 && broker.StartService() == 0;
    } catch (const std::exception& e) {
      LogError(e, "PX_Service", "ServiceStart");
    }
    if (!started) {
      // The server has written its own error lines. A service with nothing listening must
      // not look as if it runs: stop what did start and report the failure.
      broker.StopService();
      std::fprintf(stderr, "pxserver: the service did not start; see the log in %sLogs\n",
                   ExeDir().c_str());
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
