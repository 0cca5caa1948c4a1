// pxserver: the broker. "/svc" runs it in the foreground as a service until SIGTERM or
// SIGINT; "/install" and "/uninstall" add and remove its systemd unit; without an argument
// (or with Qt's own options) it opens its main window, which hosts the broker until it is
// closed.

#include <cstdio>
#include <string>

#include "host/DesktopMain.h"
#include "host/ServiceMain.h"
#include "host/SystemdUnit.h"
#include "util/ProcessLimits.h"
#include "util/ProcessPaths.h"
#include "util/Signals.h"
#include "util/Text.h"
#include "util/Version.h"

namespace {

constexpr const char* kUsage =
    "Usage: pxserver [/svc | /install | /uninstall | --help | --version]\n"
    "  (no argument)  open the main window, which starts the broker\n"
    "  /svc           run the broker in the foreground until SIGTERM or Ctrl+C\n"
    "  /install       add and enable a systemd unit that runs \"pxserver /svc\"\n"
    "  /uninstall     disable and remove that unit\n"
    "  --help         show this text\n"
    "  --version      show the version\n"
    "The window also takes Qt's own options (-platform NAME, -style NAME, ...).\n"
    "Settings, registry, log and certificates live beside the executable.\n";

}  // namespace

int main(int argc, char** argv) {
  const std::string first = argc > 1 ? argv[1] : "";
  const std::string arg = px::ToUpperAscii(first);
  if (first == "--help" || first == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (first == "--version") {
    std::fputs(px::VersionLine("pxserver").c_str(), stdout);
    return 0;
  }
  // Qt's options start with a single '-'; anything else must be one of the service forms.
  const bool window_options = first.size() > 1 && first[0] == '-' && first[1] != '-';
  if (!first.empty() && !window_options && arg != "/INSTALL" && arg != "/UNINSTALL" &&
      arg != "/SVC") {
    std::fprintf(stderr, "pxserver: unknown argument %s\n%s", first.c_str(), kUsage);
    return 2;
  }

  px::BlockStopSignals();
  // Every connection held open takes a file: the common default of 1024 would bound them.
  px::RaiseOpenFileLimit();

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
  return rc;
}
