// The signals a service waits for: those that stop it (SIGTERM, SIGINT) and the one that asks
// it to reopen its log and read its settings again (SIGHUP). All are blocked in every thread,
// so that only the thread that waits for them sees them, and none of them ends the process
// by its default action; SIGPIPE is ignored, so that a peer that went away is an error code
// and not the end of the process.
#pragma once

#include <csignal>

namespace px {

// Call first in main, before any thread exists: every thread made later inherits the mask.
void BlockStopSignals();
// The set BlockStopSignals blocks (SIGTERM, SIGINT, SIGHUP), for sigwait.
sigset_t StopSignals();

}  // namespace px
