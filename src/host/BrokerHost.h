// How pxserver makes its server object: its settings read from the INI file (missing
// defaults written back), its registry the SQLite file the settings name (opened anew at
// every start), its web front the service pages.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "broker/Broker.h"
#include "logging/Log.h"

namespace px {

// ini_file empty: the program's own files, IniFileFor(ExePath()) read after ConfigFile() when
// that is set (util/ProcessPaths.h); otherwise ini_file, read after config_file when that is
// given. A config file is never written. Null when the settings cannot be read or written, or
// hold values that do not fit: the reasons are in log and, one line per cause naming the file
// (and section, key, value and what was expected), in problems when given. log must outlive
// the server.
std::unique_ptr<Broker> MakeBroker(Log& log, const std::string& ini_file = "",
                                   const std::string& config_file = "",
                                   std::vector<std::string>* problems = nullptr);

}  // namespace px
