#include "host/BrokerHost.h"

#include "broker/BrokerSettings.h"
#include "broker/ServerPolicy.h"
#include "broker/ServerSettings.h"
#include "registry/SqliteRegistry.h"
#include "util/ProcessPaths.h"
#include "web/ServerWebFront.h"

namespace px {

namespace {

// SQLite's page cache for the registry, in pages.
constexpr int kRegistryCachePages = 3000;

}  // namespace

std::unique_ptr<Broker> MakeBroker(Log& log, const std::string& ini_file) {
  BrokerSettings settings;
  try {
    settings = ReadBrokerSettings(ini_file.empty() ? IniFileBeside(ExePath()) : ini_file, log);
  } catch (const std::exception& e) {
    log.Error(e, "PX Setings", "Read_Ini");
    return nullptr;
  }
  Broker::RegistryOpener opener = [path = settings.db_path](Log& log) {
    auto registry = std::make_shared<SqliteRegistry>(path, kRegistryCachePages, log);
    const int code = registry->Open();
    return Broker::OpenedRegistry{code == kServiceOk ? std::move(registry) : nullptr, code};
  };
  return std::make_unique<Broker>(ServerSettingsOf(settings), BrokerPolicy(), log,
                                  std::move(opener),
                                  [](Broker& broker) { return ServerWebFront(broker, true); });
}

}  // namespace px
