// Running pxserver as a service: start the log and the server object, run until SIGTERM or
// SIGINT, then stop and free both.
#pragma once

namespace px {

// Blocks the stop signals (call first in main, before any thread exists), then after a
// successful start waits for one of them. Returns the process's exit status.
void BlockStopSignals();
int RunService();

}  // namespace px
