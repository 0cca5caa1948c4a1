#include "host/ServiceMain.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "broker/Broker.h"
#include "host/BrokerHost.h"
#include "logging/Log.h"
#include "util/ProcessPaths.h"
#include "util/Signals.h"

namespace px {

int RunService() {
  Log log(LogOptions{"", "Log_PX_Service"});
  if (!log.IsOpen()) {
    // The service runs on, but an administrator must know where its log is not.
    std::fprintf(stderr, "pxserver: no log file can be made: %s\n", log.OpenError().c_str());
  }
  std::vector<std::string> problems;
  std::unique_ptr<Broker> broker = MakeBroker(log, "", "", &problems);
  bool started = false;
  try {
    // In service mode every listener with a port set must run: a service that lost one
    // would look healthy to its supervisor while half of it is missing.
    started = broker && broker->StartService() == kServiceOk && broker->AllListenersRun();
  } catch (const std::exception& e) {
    log.Error(e, "PX_Service", "ServiceStart");
    problems.push_back(e.what());
  }
  if (!started) {
    // The server has written its own error lines; the causes go to stderr (which journald
    // keeps) as well. A service with nothing listening must not look as if it runs: stop
    // what did start and report the failure.
    if (broker) {
      for (const std::string& problem : broker->StartProblems()) problems.push_back(problem);
      broker->StopService();
    }
    for (const std::string& problem : problems)
      std::fprintf(stderr, "pxserver: %s\n", problem.c_str());
    std::fprintf(stderr, "pxserver: the service did not start; the log is in %s\n",
                 LogDir().c_str());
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
