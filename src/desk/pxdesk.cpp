// pxdesk: the desktop test build of the broker, with its registry in SQL Server. It takes no
// arguments. Until it has a window of its own it runs its server in the foreground: log
// beside the executable, Read_Ini, Check_DB, Start_Service, then serve until SIGTERM or
// SIGINT and stop.
#include <Poco/Net/SSLManager.h>
#include <signal.h>

#include <cstdio>
#include <exception>

#include "desk/DeskServer.h"
#include "host/ServiceMain.h"
#include "logging/AppLog.h"
#include "util/ProcessPaths.h"

namespace {

int RunDeskServer() {
  px::desk::DeskServer server(px::desk::DeskWebFront);
  if (server.ReadIni() != 0) {
    std::fprintf(stderr, "pxdesk: %s cannot be read; nothing is started\n",
                 server.IniFile().c_str());
    return 1;
  }
  // A failed check is in the log; the pool tells whether the database can be used.
  server.CheckDb();
  try {
    server.StartService();
  } catch (const std::exception& e) {
    px::LogError(e, "PX Setings", "Start_Service");
  }
  if (!server.IsStarted()) {
    // Nothing listens (the pool's first connection failed, or no listener came up): a
    // program that serves nothing must not look as if it runs.
    server.StopService();
    std::fprintf(stderr, "pxdesk: no listener started; see the log in %s\n", px::ExeDir().c_str());
    return 1;
  }
  std::printf("pxdesk: running (http port %d, https port %d); stop with SIGTERM or Ctrl+C\n",
              server.HttpPort(), server.HttpsPort());
  std::fflush(stdout);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return server.StopService() == 0 ? 0 : 1;
}

}  // namespace

int main() {
  px::BlockStopSignals();
  Poco::Net::initializeSSL();
  px::InitLog("log_PX_", px::ExeDir());
  const int status = RunDeskServer();
  px::FreeLog();
  Poco::Net::uninitializeSSL();
  return status;
}
