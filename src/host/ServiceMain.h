// Running pxserver as a service: start the log and the server object, run until SIGTERM or
// SIGINT, then stop and free both.
#pragma once

namespace px {

// Call after BlockStopSignals (util/Signals.h): after a successful start it waits for one of
// them. Returns the process's exit status.
int RunService();

}  // namespace px
