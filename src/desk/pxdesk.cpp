// pxdesk: the desktop test build of the broker, with its registry in SQL Server. Its window
// opens, starts the server from the INI file in its home folder (--home, else PX_HOME, else the
// executable's folder) and stays until the operator closes it, or SIGTERM or SIGINT closes it.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "desk/DeskWindow.h"
#include "ui/WindowProgram.h"
#include "util/HomeOptions.h"
#include "util/ProcessLimits.h"
#include "util/ProcessPaths.h"
#include "util/Signals.h"
#include "util/Version.h"

namespace {

constexpr const char* kUsage =
    "Usage: pxdesk [--home DIR] [--any-port] | --help | --version\n"
    "  (no argument)  open the window, which starts the server from pxdesk.ini (its registry\n"
    "                 in SQL Server through MSSQL.udl); without that file, or with a value in\n"
    "                 it that does not fit, it says why on stderr and exits with status 1\n"
    "  --home DIR     folder of pxdesk.ini, MSSQL.udl, the log and the certificates (default:\n"
    "                 the PX_HOME environment variable, else the executable's folder)\n"
    "  --any-port     each listener the settings turn on binds a free port the system picks;\n"
    "                 the first line of output and the log tell which\n"
    "  --help         show this text\n"
    "  --version      show the version\n"
    "The window also takes Qt's own options (-platform NAME, -style NAME, ...).\n";

// The first line on stdout tells a script whether the listeners came up.
std::unique_ptr<QWidget> OpenDeskWindow() {
  auto window = std::make_unique<px::desk::DeskWindow>();
  if (!window->SettingsProblems().empty()) {
    // Nothing an operator could do in the window: no settings to start from.
    for (const std::string& problem : window->SettingsProblems())
      std::fprintf(stderr, "pxdesk: %s\n", problem.c_str());
    return nullptr;
  }
  const px::Broker* server = window->Server();
  if (server && server->IsStarted()) {
    std::printf("pxdesk: running (http port %d, https port %d); stop with SIGTERM or Ctrl+C\n",
                server->HttpPort(), server->HttpsPort());
  } else {
    std::printf("pxdesk: no listener started; see the log in %s\n", px::HomeDir().c_str());
  }
  std::fflush(stdout);
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest(argv, argv + argc);
  if (const std::string bad = px::TakeHomeOptions(rest, false); !bad.empty()) {
    std::fprintf(stderr, "pxdesk: %s\n%s", bad.c_str(), kUsage);
    return 2;
  }
  argc = static_cast<int>(rest.size());
  rest.push_back(nullptr);
  argv = rest.data();
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "--help" || first == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (first == "--version") {
    std::fputs(px::VersionLine("pxdesk").c_str(), stdout);
    return 0;
  }
  // Only Qt's options (a single '-') may follow the program's name.
  if (!first.empty() && !(first.size() > 1 && first[0] == '-' && first[1] != '-')) {
    std::fprintf(stderr, "pxdesk: unknown argument %s\n%s", first.c_str(), kUsage);
    return 2;
  }
  px::BlockStopSignals();
  // Every connection held open takes a file: the common default of 1024 would bound them.
  px::RaiseOpenFileLimit();
  const int status = px::RunWindowProgram(argc, argv, {"pxdesk", ".", OpenDeskWindow});
  return status;
}
