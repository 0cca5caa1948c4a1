// The options every server program takes for where its files live: --home DIR (and, where
// the program writes its settings, --config FILE); and --any-port, for scripts and tests that
// run several servers on one machine. They may stand anywhere among the arguments, as
// "--home DIR" or "--home=DIR".
#pragma once

#include <string>
#include <vector>

namespace px {

// Takes the options out of args (args[0] is the program) and sets HomeDir() or ConfigFile()
// from them (util/ProcessPaths.h); --config only when with_config. Returns "" or, for a
// missing value or a home folder that does not exist, the message to print (then exit 2).
std::string TakeHomeOptions(std::vector<char*>& args, bool with_config);

// --any-port was given: every listener the settings turn on binds a port the system picks
// instead of its configured one (a port setting of 0 still means what the settings say). The
// program tells the ports it got on its first line of output and in its log.
bool AnyPortRequested();
void SetAnyPortRequested(bool on);

}  // namespace px
