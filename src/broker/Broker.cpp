#include "broker/Broker.h"

#include <Poco/Net/Context.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "broker/ServerTls.h"
#include "logging/AppLog.h"
#include "soap/SoapErrors.h"
#include "util/IniFile.h"
#include "util/ProcessPaths.h"
#include "util/Text.h"

namespace px {

namespace fs = std::filesystem;

namespace {

constexpr const char* kModule = "PX Setings";

std::string IniPathFor(const std::string& exePath) {
  return HomeDir() + fs::path(exePath).stem().string() + ".ini";
}

// Why a file the process must read and write may fail it: the system's reason for the file,
// or for its folder when the file does not exist yet; empty when neither refuses.
std::string AccessReason(const std::string& file) {
  const fs::path p(file);
  std::error_code ec;
  const std::string target = fs::exists(p, ec) ? file : p.parent_path().string();
  const int mode = target == file ? (R_OK | W_OK) : (W_OK | X_OK);
  if (::access(target.c_str(), mode) == 0) return "";
  return ": " + target + ": " + std::strerror(errno);
}

}  // namespace

Broker::Broker(FrontEnd front_end, std::string ini_file)
    : OperatorSettings(TCompression::c_Base64_ZLib, 7007, 7008),
      ini_file_(ini_file.empty() ? IniPathFor(ExePath()) : ini_file),
      config_file_(ini_file.empty() ? px::ConfigFile() : std::string()),
      front_end_(std::move(front_end)) {
  // Read from the running registry when the metrics page is built; absent while stopped.
  metrics_.SetSource("px_registered_structures", "Structures served by registered feature servers.",
                     "gauge", [this]() -> std::optional<double> {
                       auto registry = registry_.load();
                       if (!registry) return std::nullopt;
                       return static_cast<double>(registry->StructureTable().Rows.size());
                     });
  metrics_.SetSource("px_registered_feature_servers", "Feature servers in the registry.", "gauge",
                     [this]() -> std::optional<double> {
                       auto registry = registry_.load();
                       if (!registry) return std::nullopt;
                       const DataSet table = registry->StructureTable();
                       const int guid = table.FindField("FS_GUID");
                       std::set<std::string> servers;
                       for (const auto& row : table.Rows) servers.insert(row[guid].AsString());
                       return static_cast<double>(servers.size());
                     });
  metrics_.AddServerSources(http_listener_, https_listener_);
}

bool Broker::AllListenersRun() const {
  if (http_port_ > 0 && !(http_listener_ && http_listener_->Active())) return false;
  if (https_port_ > 0 && !(https_listener_ && https_listener_->Active())) return false;
  return true;
}

bool Broker::Healthy() const {
  auto registry = registry_.load();
  if (!registry) return false;
  if (http_port_ > 0 && !(http_listener_ && http_listener_->Active())) return false;
  if (https_port_ > 0 && !(https_listener_ && https_listener_->Active())) return false;
  return registry->Answers();
}

Broker::~Broker() {
  // Listeners first: their request threads may still be using the registry.
  http_listener_.reset();
  https_listener_.reset();
}

std::shared_ptr<SqliteRegistry> Broker::Registry() const {
  auto registry = registry_.load();
  if (!registry) throw ServiceUnavailableError("The service is stopped");
  return registry;
}

PxInfoSource Broker::InfoSource() const {
  PxInfoSource s;
  s.IGuid = settings_.own_guid;
  s.PlexaName = settings_.plexa_name;
  s.VersDB = settings_.version_db;
  s.Compression = compression_.load();
  s.ConnectTimeout = settings_.connect_timeout_ms;
  s.ReceiveTimeout = settings_.receive_timeout_ms;
  s.SendTimeout = settings_.send_timeout_ms;
  return s;
}

std::string Broker::MakeResult(ResultCode Code) const {
  return px::MakeResult(Code, settings_.own_guid);
}

std::string Broker::MakePXInfo() const {
  return px::MakePXInfo(InfoSource());
}

AnswerPtr Broker::MakeAnswer(const std::string& Text, const std::string& ID, TCompression C) const {
  return px::MakeAnswer(Text, ID, C, InfoSource());
}

int Broker::ReadSettings() {
  is_started_ = false;
  start_problems_.clear();
  try {
    settings_ = ReadBrokerSettings(ini_file_, config_file_);
  } catch (const SettingsError& e) {
    for (const SettingProblem& p : e.Problems()) {
      start_problems_.push_back(p.Line());
      LogNote("[ERROR] " + LogText(p.Line()), 0);
    }
    return kSettingsFailed;
  } catch (const std::exception& e) {
    start_problems_.push_back(e.what());
    LogError(e, kModule, "Read_Ini");
    return kSettingsFailed;
  }
  full_log_ = settings_.full_log;
  compression_ = settings_.compression;
  http_port_ = settings_.http_port;
  https_port_ = settings_.https_port;
  return kServiceOk;
}

namespace {

HttpResponse NoFrontEnd(HttpRequest&) {
  return {503, "text/plain; charset=utf-8", "No web front is installed.\n"};
}

}  // namespace

int Broker::StartService() {
  start_problems_.clear();
  Poco::Net::Context::Ptr fs_context;
  if (!settings_.fs_ca_file.empty()) {
    // Feature servers with certificates of their own CA: trust it besides the system's.
    try {
      Poco::Net::Context::Params params;
      params.caLocation = settings_.fs_ca_file;
      params.loadDefaultCAs = true;
      params.verificationMode = Poco::Net::Context::VERIFY_RELAXED;
      fs_context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    } catch (const std::exception& e) {
      LogError(e, kModule, "Feature server CA file " + settings_.fs_ca_file);
      start_problems_.push_back("fs_ca_file " + settings_.fs_ca_file + ": " + e.what());
    }
  }
  fs_client_.store(std::make_shared<SoapHttpClient>(
      SoapClientOptions{fs_context, settings_.max_request_bytes, settings_.fs_keep_alive,
                        std::chrono::milliseconds(settings_.fs_idle_close_ms)}));

  int result = kServiceOk;
  auto registry = registry_.load();
  if (!registry) {
    registry = std::make_shared<SqliteRegistry>(settings_.db_path, 3000);
    result = registry->Open();
    if (result != kServiceOk)
      start_problems_.push_back("registry " + settings_.db_path + ": cannot be opened (code " +
                                std::to_string(result) + ")" + AccessReason(settings_.db_path));
  }
  if (result == kServiceOk) {
    // The registry is in place before a listener accepts, so no request ever finds the
    // object half started.
    registry_.store(registry);
    RegisterSelf(*registry);
    HttpFront front = front_end_ ? front_end_(*this) : HttpFront{};
    if (!front.handler) front = HttpFront(NoFrontEnd);
    int http = StartHTTP(front);
    int https = StartHTTPS(front);
    if (http != kServiceOk && https != kServiceOk) {
      StopService();
      result = kNoListener;
    }
  }
  LogNote(result == 0 ? "Сервисы PX успешно запущены" : "[ERROR] Сервисы PX не удалось запустить",
          0);
  return result;
}

HttpListenerLimits Broker::ListenerLimits() const {
  HttpListenerLimits limits;
  limits.max_body_bytes_in_flight = settings_.max_bytes_in_flight;
  return limits;
}

int Broker::StartHTTP(const HttpFront& front) {
  try {
    if (!http_listener_)
      http_listener_ = std::make_unique<HttpListener>(settings_.max_threads, ListenerLimits());
    const int port = http_port_;
    if (port <= 0) {
      LogNote("[ERROR] WSDL сервис не запущен, т.к. порт <= 0 ", 0);
      return kHttpNotStarted;
    }
    if (http_listener_->Active()) {
      LogNote("[ERROR] WSDL сервис запущен ранее, порт " + std::to_string(port), 0);
      return kHttpNotStarted;
    }
    http_listener_->Activate(port, front, settings_.max_request_bytes);
    if (http_listener_->Active()) {
      is_started_ = true;
      LogNote("Успешно запущен WSDL сервис, порт " + std::to_string(port), 0);
      return 0;
    }
    LogNote("[ERROR] WSDL сервис не запущен, порт " + std::to_string(port), 0);
    return kHttpNotStarted;
  } catch (const std::exception& e) {
    LogError(e, kModule, "Start WSDL Service, code " + std::to_string(kHttpNotStarted));
    start_problems_.push_back(std::string("http listener: ") + e.what());
    return kHttpNotStarted;
  }
}

int Broker::StartHTTPS(const HttpFront& front) {
  if (!https_listener_)
    https_listener_ = std::make_unique<HttpListener>(settings_.max_threads, ListenerLimits());
  const int port = https_port_;
  int result = kNoListener;
  if (port > 0 && !https_listener_->Active()) {
    try {
      const std::string not_made =
          EnsureServerCertificates(settings_.certificate_path, settings_.cert_password);
      const ServerCertificateFiles files(settings_.certificate_path);
      if (files.Complete()) {
        https_listener_->SetTlsContext(MakeServerTlsContext(files));
        https_listener_->Activate(port, front, settings_.max_request_bytes);
        if (https_listener_->Active()) {
          is_started_ = true;
          LogNote("Успешно запущен WSDL сервис (SSL), порт " + std::to_string(port), 0);
          result = 0;
        } else {
          LogNote("[ERROR] WSDL сервис(SSL) не запущен, порт " + std::to_string(port), 0);
        }
      } else {
        LogNote("[ERROR] WSDL сервис(SSL) не запущен. Не найден путь - \"Certificate Path\" " +
                    LogText(settings_.certificate_path),
                0);
        start_problems_.push_back(
            "https listener: no ca.cer, test.cer and test.key in " + settings_.certificate_path +
            (not_made.empty() ? std::string() : "; they could not be made: " + not_made));
      }
    } catch (const std::exception& e) {
      LogError(e, kModule, "Start WSDL Service(SSL), code" + std::to_string(kNoListener));
      start_problems_.push_back(std::string("https listener: ") + e.what());
      return kNoListener;
    }
  }
  return result;
}

void Broker::CheckGenerateCertificate() {
  EnsureServerCertificates(settings_.certificate_path, settings_.cert_password);
}

int Broker::RegisterSelf(SqliteRegistry& registry) {
  try {
    registry.RegisterOwnStructure(settings_.own_guid, std::string(kSelfStructure));
    return kServiceOk;
  } catch (const std::exception& e) {
    LogError(e, kModule,
             "Registaration self WSDL interface " + std::to_string(kOwnStructureFailed));
    return kOwnStructureFailed;
  }
}

int Broker::StopService() {
  int result = kStopFailed;
  try {
    if (http_listener_) http_listener_->Deactivate();
    if (https_listener_) https_listener_->Deactivate();
    is_started_ = false;
    // Requests still holding the registry finish with it; it closes with the last of them.
    registry_.store(nullptr);
    result = 0;
    LogNote("Остановлены все WSDL сервисы", 0);
  } catch (const std::exception& e) {
    LogError(e, kModule, "Stop WSDL Service, code" + std::to_string(kStopFailed));
  }
  return result;
}

}  // namespace px
