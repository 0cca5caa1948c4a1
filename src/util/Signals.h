// The signals that stop a program (SIGTERM, SIGINT): blocked in every thread, so that only
// the thread that waits for them sees them; SIGPIPE ignored, so that a peer that went away
// is an error code and not the end of the process.
#pragma once

#include <csignal>

namespace px {

// Call first in main, before any thread exists: every thread made later inherits the mask.
void BlockStopSignals();
// The set BlockStopSignals blocks, for sigwait.
sigset_t StopSignals();

}  // namespace px
