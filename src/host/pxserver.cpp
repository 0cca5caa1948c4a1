// pxserver: the broker. "/svc" runs it in the foreground as a service until SIGTERM or
// SIGINT; "/install" and "/uninstall" add and remove its systemd unit; without an argument
// (or with Qt's own options) it opens its main window, which hosts the broker until it is
// closed.

#include <cstdio>
#include <string>
#include <vector>

#ifndef PX_HEADLESS
#include "host/DesktopMain.h"
#endif
#include "host/ServiceMain.h"
#include "host/SystemdUnit.h"
#include "util/HomeOptions.h"
#include "util/ProcessLimits.h"
#include "util/ProcessPaths.h"
#include "util/Signals.h"
#include "util/Text.h"
#include "util/Version.h"

namespace {

constexpr const char* kUsage =
    "Usage: pxserver [--home DIR] [--config FILE] [--any-port] [/svc | /install | /uninstall]\n"
    "       pxserver --help | --version\n"
#ifdef PX_HEADLESS
    "  (no argument)  (this build has no window: pxserver-desktop has it)\n"
#else
    "  (no argument)  open the main window, which starts the broker\n"
#endif
    "  /svc           run the broker in the foreground until SIGTERM or Ctrl+C\n"
    "  /install       add and enable a systemd unit that runs \"pxserver /svc\"\n"
    "  /uninstall     disable and remove that unit\n"
    "  --home DIR     folder of the settings (pxserver.ini), registry, Logs/ and certificates\n"
    "                 (default: the PX_HOME environment variable, else the executable's folder)\n"
    "  --config FILE  a settings file read before DIR/pxserver.ini and never written\n"
    "                 (default: the PX_CONFIG environment variable, else none)\n"
    "  --any-port     each listener the settings turn on binds a free port the system picks;\n"
    "                 the first line of output (with /svc) and the log tell which\n"
    "  --help         show this text\n"
    "  --version      show the version\n"
#ifndef PX_HEADLESS
    "The window also takes Qt's own options (-platform NAME, -style NAME, ...).\n"
#endif
    "PX_LOG_DIR names another log folder than DIR/Logs; with /svc, PX_LOG_TO_STDERR=1 also\n"
    "writes each log line to stderr, and SIGHUP reopens the log file and reads full_log and\n"
    "compression again.\n";

}  // namespace

int main(int argc, char** argv) {
  // --home and --config may stand anywhere; what is left goes on as before (to Qt too).
  std::vector<char*> rest(argv, argv + argc);
  if (const std::string bad = px::TakeHomeOptions(rest, true); !bad.empty()) {
    std::fprintf(stderr, "pxserver: %s\n%s", bad.c_str(), kUsage);
    return 2;
  }
  argc = static_cast<int>(rest.size());
  rest.push_back(nullptr);
  argv = rest.data();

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
#ifdef PX_HEADLESS
    std::fputs(
        "pxserver: this build has no window; run \"pxserver /svc\" for the broker, or use\n"
        "pxserver-desktop (package pxbroker-desktop) for the window\n",
        stderr);
    rc = 2;
#else
    // Only the window needs a display; the service forms above never start Qt.
    rc = px::RunDesktop(argc, argv);
#endif
  }
  return rc;
}
