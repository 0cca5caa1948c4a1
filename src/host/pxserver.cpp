// pxserver: the broker. "/svc" runs it in the foreground as a service until SIGTERM or
// SIGINT; "/install" and "/uninstall" add and remove its systemd unit; anything else opens
// its main window, which hosts the broker until it is closed.
#include <Poco/Net/SSLManager.h>

#include <cstdio>
#include <string>

#include "host/DesktopMain.h"
#include "host/ServiceMain.h"
#include "host/SystemdUnit.h"
#include "logging/AppLog.h"
#include "util/ProcessPaths.h"
#include "util/Text.h"

int main(int argc, char** argv) {
  px::BlockStopSignals();
  const std::string arg = px::ToUpperAscii(argc > 1 ? argv[1] : "");

  Poco::Net::initializeSSL();

  int rc = 0;
  std::string error;
  if (arg == "/INSTALL") {
    rc = px::InstallService(px::ExePath(), error);
    if (!error.empty()) std::fprintf(stderr, "pxserver: %s\n", error.c_str());
    if (rc == 0) {
      std::printf("Service %s installed\n", px::ServiceNameFor(px::ExePath()).c_str());
    }
  } else if (arg == "/UNINSTALL") {
    rc = px::UninstallService(px::ExePath(), error);
    if (rc == 0) {
      std::printf("Service %s removed\n", px::ServiceNameFor(px::ExePath()).c_str());
    } else {
      std::fprintf(stderr, "pxserver: %s\n", error.c_str());
    }
  } else if (arg == "/SVC") {
    rc = px::RunService();
  } else {
    // Only the window needs a display; the service forms above never start Qt.
    rc = px::RunDesktop(argc, argv);
  }
  Poco::Net::uninitializeSSL();
  return rc;
}
