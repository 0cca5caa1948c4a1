// How pxserver makes its server object: its settings read from the INI file (missing
// defaults written back), its registry the SQLite file the settings name (opened anew at
// every start), its web front the service pages.
#pragma once

#include <memory>
#include <string>

#include "broker/Broker.h"
#include "logging/Log.h"

namespace px {

// ini_file empty: the executable's path with ".ini". Null when the settings cannot be read
// or written (the reason is in log). log must outlive the server.
std::unique_ptr<Broker> MakeBroker(Log& log, const std::string& ini_file = "");

}  // namespace px
