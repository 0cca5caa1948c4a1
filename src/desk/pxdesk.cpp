// pxdesk: the desktop test build of the broker, with its registry in SQL Server. It takes no
// arguments: its window opens, starts the server from the INI file beside the executable and
// stays until the operator closes it, or SIGTERM or SIGINT closes it.
#include <Poco/Net/SSLManager.h>

#include <cstdio>
#include <memory>

#include "desk/DeskServer.h"
#include "desk/DeskWindow.h"
#include "host/ServiceMain.h"
#include "ui/WindowProgram.h"
#include "util/ProcessPaths.h"

namespace {

// The first line on stdout tells a script whether the listeners came up.
std::unique_ptr<QWidget> OpenDeskWindow() {
  auto window = std::make_unique<px::desk::DeskWindow>();
  const px::desk::DeskServer& server = window->Server();
  if (server.IsStarted()) {
    std::printf("pxdesk: running (http port %d, https port %d); stop with SIGTERM or Ctrl+C\n",
                server.HttpPort(), server.HttpsPort());
  } else {
    std::printf("pxdesk: no listener started; see the log in %s\n", px::ExeDir().c_str());
  }
  std::fflush(stdout);
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  px::BlockStopSignals();
  Poco::Net::initializeSSL();
  const int status = px::RunWindowProgram(argc, argv, {"pxdesk", ".", OpenDeskWindow});
  Poco::Net::uninitializeSSL();
  return status;
}
