#include "host/ServiceMain.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>

#include "broker/Broker.h"
#include "host/BrokerHost.h"
#include "logging/Log.h"
#include "util/ProcessPaths.h"
#include "util/Signals.h"

namespace px {

int RunService() {
  Log log(LogOptions{"", "Log_PX_Service"});
  std::unique_ptr<Broker> broker = MakeBroker(log);
  bool started = false;
  try {
    started = broker && broker->StartService() == kServiceOk;
  } catch (const std::exception& e) {
    log.Error(e, "PX_Service", "ServiceStart");
  }
  if (!started) {
    // The server has written its own error lines. A service with nothing listening must
    // not look as if it runs: stop what did start and report the failure.
    if (broker) broker->StopService();
    std::fprintf(stderr, "pxserver: the service did not start; see the log in %sLogs\n",
                 ExeDir().c_str());
    return 1;
  }
  std::printf("pxserver: running (http port %d, https port %d); stop with SIGTERM or Ctrl+C\n",
              broker->HttpPort(), broker->HttpsPort());
  std::fflush(stdout);
  sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return broker->StopService() == kServiceOk ? 0 : 1;
}

}  // namespace px
