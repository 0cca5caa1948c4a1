// Running pxserver as a service: start the log and the server object, run until SIGTERM or
// SIGINT, then stop and free both.
#pragma once

#include <memory>

#include "broker/Broker.h"

namespace px {

// The one server object of the process while the service runs.
extern std::unique_ptr<Broker> PlexaServer;

// Creates the log and the server object, reads the settings and starts the listeners.
// False when the start failed; everything made is freed again then.
bool ServiceStart();
// Stops the listeners and frees the server object and the log.
void ServiceStop();

// Blocks the stop signals (call first in main, before any thread exists), then after a
// successful start waits for one of them. Returns the process's exit status.
void BlockStopSignals();
int RunService();

}  // namespace px
