// Running pxserver on the desktop: its main window hosts the server until the window is
// closed, or until SIGTERM or SIGINT closes it.
#pragma once

namespace px {

// Call after BlockStopSignals. Returns the process's exit status.
int RunDesktop(int& argc, char** argv);

}  // namespace px
