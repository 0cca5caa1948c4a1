#include "host/ServiceMain.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "broker/Broker.h"
#include "host/BrokerHost.h"
#include "logging/Log.h"
#include "util/ProcessPaths.h"
#include "util/Signals.h"

namespace px {

namespace {

// SIGHUP: the log file opened again (a rotation tool may have moved it), old files pruned,
// and the settings an operator may change while the broker runs read again. A settings file
// that cannot be read now leaves those as they were.
void Reload(Broker& broker, Log& log) {
  log.Reopen();
  log.KeepFiles(broker.Settings().log_keep_files);
  try {
    const BrokerSettings s = ReadBrokerSettings(IniFileFor(ExePath()), log, ConfigFile());
    broker.SetFullLog(s.full_log);
    broker.SetCompression(s.compression);
    log.Note("SIGHUP: log reopened, full_log=" + std::to_string(s.full_log ? 1 : 0) +
             " and compression=" + std::string(EnumName(s.compression)) + " read again");
  } catch (const std::exception& e) {
    log.Note(
        "[WARNING] SIGHUP: log reopened; the settings could not be read again, those in "
        "use stay: " +
        LogText(e.what()));
  }
}

}  // namespace

int RunService() {
  // PX_LOG_TO_STDERR=1 mirrors the log to stderr (the packaged unit sets it for journald).
  const char* mirror = std::getenv("PX_LOG_TO_STDERR");
  LogOptions options;
  options.prefix = "Log_PX_Service";
  options.mirror_to_stderr = mirror != nullptr && std::string(mirror) == "1";
  Log log(options);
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
  log.KeepFiles(broker->Settings().log_keep_files);
  std::printf("pxserver: running (http port %d, https port %d); stop with SIGTERM or Ctrl+C\n",
              broker->HttpPort(), broker->HttpsPort());
  std::fflush(stdout);
  sigset_t set = StopSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig != SIGHUP) break;
    Reload(*broker, log);
  }
  return broker->StopService() == kServiceOk ? 0 : 1;
}

}  // namespace px
