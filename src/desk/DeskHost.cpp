#include "desk/DeskHost.h"

#include <stdexcept>

#include "broker/ServerSettings.h"
#include "db/OdbcConnection.h"
#include "desk/DeskPolicy.h"
#include "registry/DatabaseCheck.h"
#include "util/ProcessPaths.h"
#include "web/ServerWebFront.h"

namespace px::desk {

ServerPolicy DeskPolicyFor(const DeskSettings& settings) {
  ServerPolicy policy = DeskPolicy();
  if (!settings.proxy_host.empty() && settings.proxy_port > 0) {
    // The proxy listener has never had a connection handler, and a TCP listener without one
    // cannot become active. No socket is bound for it: each start reports the failure.
    policy.after_start = [host = settings.tcp_host, port = settings.tcp_port](Log& log) {
      const std::runtime_error refused("The TCP/IP top server on " + host + ":" +
                                       std::to_string(port) +
                                       " has no connection handler and cannot be activated");
      log.Error(refused, "PX Setings", "Starting TCP/IP  top server");
    };
  }
  return policy;
}

DeskServer MakeDeskServer(Log& log, const std::string& ini_file, ConnectionOpener opener) {
  const std::string file = ini_file.empty() ? IniFileFor(ExePath()) : ini_file;
  DeskSettings settings;
  std::vector<std::string> problems;
  try {
    std::optional<DeskSettings> found = ReadDeskSettings(file, log);
    if (found) {
      settings = std::move(*found);
    } else {
      log.Note("INI file not found!");
      problems.push_back(file + ": no such settings file");
    }
  } catch (const SettingsError& e) {
    // Each bad value is in the log already, as an error line of its own.
    for (const SettingProblem& p : e.Problems()) problems.push_back(p.Line());
  } catch (const std::exception& e) {
    log.Error(e, "PX Setings", "Read_Ini");
    problems.push_back(e.what());
  }
  if (!opener) opener = OdbcConnectionOpener(settings.odbc_driver);
  // Whatever the INI file gave: without it the check fails and says so in the log.
  CheckDatabase(settings.udl_path, settings.database_name, opener, log);
  if (!problems.empty()) return {nullptr, nullptr, std::move(problems)};

  // The window's registry view holds one pooled connection for the window's whole life:
  // with a pool of one, no request would ever get a connection.
  int pool_size = settings.pool_size;
  if (pool_size == 1) {
    log.Note(
        "[WARNING] DB_Connect_Count=1 leaves no connection for requests while the window "
        "shows the registry: the pool opens 2 connections");
    pool_size = 2;
  }
  auto registry = std::make_shared<SqlServerRegistry>(
      SqlServerRegistrySettings{settings.udl_path, settings.database_name, pool_size,
                                std::chrono::milliseconds(settings.receive_timeout_ms)},
      std::move(opener), log);
  Broker::RegistryOpener open = [registry](Log&) {
    // Once per server: a later start reuses these connections, or fails as this one did.
    const bool opened = registry->OpenPool();
    return Broker::OpenedRegistry{opened ? registry : nullptr,
                                  opened ? kServiceOk : kStoreOpenFailed, ""};
  };
  auto server = std::make_unique<Broker>(
      ServerSettingsOf(settings), DeskPolicyFor(settings), log, std::move(open),
      [](Broker& broker) { return ServerWebFront(broker, false); });
  return {std::move(server), std::move(registry), {}};
}

}  // namespace px::desk
