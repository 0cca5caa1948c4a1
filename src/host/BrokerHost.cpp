#include "host/BrokerHost.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "broker/BrokerSettings.h"
#include "broker/ServerPolicy.h"
#include "broker/ServerSettings.h"
#include "db/PgConnection.h"
#include "registry/PostgresRegistry.h"
#include "registry/SqliteRegistry.h"
#include "util/ProcessPaths.h"
#include "util/SettingsTable.h"
#include "web/ServerWebFront.h"

namespace px {

namespace {

// SQLite's page cache for the registry, in pages.
constexpr int kRegistryCachePages = 3000;

// Why a file the process must read and write may fail it: the system's reason for the file,
// or for its folder when the file does not exist yet; empty when neither refuses.
std::string AccessReason(const std::string& file) {
  const std::filesystem::path p(file);
  std::error_code ec;
  const std::string target = std::filesystem::exists(p, ec) ? file : p.parent_path().string();
  const int mode = target == file ? (R_OK | W_OK) : (W_OK | X_OK);
  if (::access(target.c_str(), mode) == 0) return "";
  return ": " + target + ": " + std::strerror(errno);
}

Broker::RegistryOpener SqliteOpener(const std::string& path) {
  return [path](Log& log) {
    auto registry = std::make_shared<SqliteRegistry>(path, kRegistryCachePages, log);
    const int code = registry->Open();
    if (code == kServiceOk) return Broker::OpenedRegistry{std::move(registry), code, ""};
    return Broker::OpenedRegistry{nullptr, code,
                                  "registry " + path + ": cannot be opened (code " +
                                      std::to_string(code) + ")" + AccessReason(path)};
  };
}

}  // namespace

std::unique_ptr<Broker> MakeBroker(Log& log, const std::string& ini_file,
                                   const std::string& config_file,
                                   std::vector<std::string>* problems) {
  std::vector<std::string> causes;
  BrokerSettings settings;
  try {
    if (ini_file.empty()) {
      settings = ReadBrokerSettings(IniFileFor(ExePath()), log,
                                    config_file.empty() ? ConfigFile() : config_file);
    } else {
      settings = ReadBrokerSettings(ini_file, log, config_file);
    }
  } catch (const SettingsError& e) {
    // Each bad value is in the log already, as an error line of its own.
    for (const SettingProblem& p : e.Problems()) causes.push_back(p.Line());
  } catch (const std::exception& e) {
    log.Error(e, "PX Setings", "Read_Ini");
    causes.push_back(e.what());
  }
  if (!causes.empty()) {
    if (problems) *problems = std::move(causes);
    return nullptr;
  }
  Broker::RegistryOpener opener;
  if (!settings.db_url.empty()) {
    // A registry shared with other brokers; the file of db_path is not used.
    opener = [url = settings.db_url](Log& log) {
      auto registry = std::make_shared<PostgresRegistry>(url, log);
      const int code = registry->Open();
      if (code == kServiceOk) {
        log.Note("Registry: PostgreSQL " + LogText(registry->ShownName()));
        return Broker::OpenedRegistry{std::move(registry), code, ""};
      }
      return Broker::OpenedRegistry{nullptr, code,
                                    "registry " + registry->ShownName() +
                                        ": cannot be opened (code " + std::to_string(code) +
                                        "): " + registry->OpenProblem()};
    };
  } else {
    opener = SqliteOpener(settings.db_path);
  }
  return std::make_unique<Broker>(ServerSettingsOf(settings), BrokerPolicy(), log,
                                  std::move(opener),
                                  [](Broker& broker) { return ServerWebFront(broker, true); });
}

}  // namespace px
