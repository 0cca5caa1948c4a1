// How pxdesk makes its server object: its settings read from its INI file (never written),
// its work database checked (and created with its tables when missing), its registry the
// SQL Server database behind its data-link file through a pool of connections opened at the
// first start and kept, its web front the plain listing of the published interfaces.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "broker/Broker.h"
#include "broker/DeskSettings.h"
#include "db/DbConnection.h"
#include "logging/Log.h"
#include "registry/SqlServerRegistry.h"

namespace px::desk {

struct DeskServer {
  std::unique_ptr<Broker> server;  // null when the INI file could not be read
  std::shared_ptr<SqlServerRegistry> registry;
  // Why there is no server: one line per cause, naming the file (and section, key, value and
  // what was expected); empty when there is one.
  std::vector<std::string> problems;
};

// ini_file empty: IniFileFor(ExePath()) (util/ProcessPaths.h). opener empty: ODBC through the
// driver the INI file names ("odbc_driver"). log must outlive what is made.
DeskServer MakeDeskServer(Log& log, const std::string& ini_file = "", ConnectionOpener opener = {});

// pxdesk's policy for these settings (its proxy listener is reported at every start).
ServerPolicy DeskPolicyFor(const DeskSettings& settings);

}  // namespace px::desk
