#include "broker/Broker.h"

#include <Poco/Net/Context.h>

#include <filesystem>

#include "certs/CertificateGenerator.h"
#include "logging/AppLog.h"
#include "soap/SoapErrors.h"
#include "util/IniFile.h"
#include "util/ProcessPaths.h"
#include "util/Text.h"

namespace px {

namespace fs = std::filesystem;

namespace {

constexpr const char* kModule = "PX Setings";

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string IniPathFor(const std::string& exePath) {
  fs::path p(exePath);
  p.replace_extension(".ini");
  return p.string();
}

}  // namespace

Broker::Broker(FrontEnd front_end)
    : IniFileName(IniPathFor(ExePath())), front_end_(std::move(front_end)) {}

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
  s.IGuid = IGuid;
  s.PlexaName = PlexaName;
  s.VersDB = VersDB;
  s.Compression = Compression.load();
  s.ConnectTimeout = ConnectTimeout;
  s.ReceiveTimeout = ReceiveTimeout;
  s.SendTimeout = SendTimeout;
  return s;
}

std::string Broker::MakeResult(ResultCode Code) const {
  return px::MakeResult(Code, IGuid);
}

std::string Broker::MakePXInfo() const {
  return px::MakePXInfo(InfoSource());
}

AnswerPtr Broker::MakeAnswer(const std::string& Text, const std::string& ID, TCompression C) const {
  return px::MakeAnswer(Text, ID, C, InfoSource());
}

int Broker::ReadSettings() {
  IsStarted = false;
  try {
    IniFile ini(IniFileName);
    const std::string PX = "PX", CONN = "PX_CONNECTION";

    IGuid = ini.ReadString(PX, "i_guid", "");
    if (IGuid.empty()) {
      IGuid = NewRequestID();
      ini.WriteString(PX, "i_guid", IGuid);
    }
    DB_PATH = ini.ReadString(CONN, "db_path", "");
    if (DB_PATH.empty() || DB_PATH == "0") {
      DB_PATH = ExeDir() + "Orvex.pxdb";
      ini.WriteString(CONN, "db_path", DB_PATH);
    }
    CertfPath = ini.ReadString(PX, "certificate_path", "");
    if (CertfPath.empty() || CertfPath == "0") {
      CertfPath = ExeDir();
      ini.WriteString(PX, "certificate_path", CertfPath);
    }
    FullLog = ini.ReadInteger(PX, "full_log", 0) != 0;

    auto port = [&](const char* key, int def) {
      int v = ini.ReadInteger(CONN, key, 0);
      if (v == 0) {
        v = def;
        ini.WriteInteger(CONN, key, def);
      }
      return v;
    };
    DefPort = port("def_port", 7007);
    SSLPort = port("SSL_port", 7008);

    auto timeout = [&](const char* key) {
      long long v = static_cast<long long>(ini.ReadInteger(CONN, key, 0)) * 1000;
      if (v == 0) {
        ini.WriteInteger(CONN, key, 30);
        return 30000;
      }
      return static_cast<int>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
    };
    ConnectTimeout = timeout("connect_timeout(s)");
    ReceiveTimeout = timeout("receive_timeout(s)");
    SendTimeout = timeout("send_timeout(s)");

    std::string comp = ini.ReadString(CONN, "compression", "");
    if (comp.empty() || comp == "0") {
      Compression = TCompression::c_Base64_ZLib;
      ini.WriteString(CONN, "compression", "c_Base64_ZLib");
    } else {
      if (auto found = EnumFromNameNoCaseAscii<TCompression>(kCompressionNames, comp)) {
        Compression = *found;
      } else {
        // An unknown name falls back to the default rather than stopping the service.
        Compression = TCompression::c_Base64_ZLib;
        LogNote("[WARNING] Unknown compression \"" + comp + "\" in " + IniFileName +
                    ", c_Base64_ZLib is used",
                0);
      }
    }

    // Settings of this platform; never written back (the password least of all).
    CertPassword = ini.ReadString(PX, "cert_password", "60291735");
    if (CertPassword.empty()) CertPassword = "60291735";
    int threads = ini.ReadInteger(CONN, "max_threads", 256);
    MaxThreads = threads > 0 ? threads : 256;
    int mb = ini.ReadInteger(CONN, "max_request_mb", 64);
    MaxRequestSize = static_cast<size_t>(mb > 0 ? mb : 64) << 20;
    FsCaFile = ini.ReadString(CONN, "fs_ca_file", "");
    LogoLink = ini.ReadString(PX, "logo_link", "");
    LogoImage = ini.ReadString(PX, "logo_image", "");

    if (CertfPath.back() != '/') CertfPath += '/';
    return 0;
  } catch (const std::exception& e) {
    LogError(e, kModule, "Read_Ini");
    return kSettingsFailed;
  }
}

int Broker::StartService() {
  Poco::Net::Context::Ptr fs_context;
  if (!FsCaFile.empty()) {
    // Feature servers with certificates of their own CA: trust it besides the system's.
    try {
      Poco::Net::Context::Params params;
      params.caLocation = FsCaFile;
      params.loadDefaultCAs = true;
      params.verificationMode = Poco::Net::Context::VERIFY_RELAXED;
      fs_context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    } catch (const std::exception& e) {
      LogError(e, kModule, "Feature server CA file " + FsCaFile);
    }
  }
  fs_client_.store(std::make_shared<SoapHttpClient>(fs_context, MaxRequestSize));

  int result = kServiceOk;
  auto registry = registry_.load();
  if (!registry) {
    registry = std::make_shared<SqliteRegistry>(DB_PATH, 3000);
    result = registry->Open();
  }
  if (result == kServiceOk) {
    // The registry is in place before a listener accepts, so no request ever finds the
    // object half started.
    registry_.store(registry);
    RegisterSelf(*registry);
    const HttpHandler handler = front_end_ ? front_end_(*this) : HttpHandler{};
    int http = StartHTTP(handler);
    int https = StartHTTPS(handler);
    if (http != kServiceOk && https != kServiceOk) {
      StopService();
      result = kNoListener;
    }
  }
  LogNote(result == 0 ? "Сервисы PX успешно запущены" : "[ERROR] Сервисы PX не удалось запустить",
          0);
  return result;
}

namespace {

HttpResponse NoFrontEnd(HttpRequest&) {
  return {503, "text/plain; charset=utf-8", "No web front is installed.\n"};
}

}  // namespace

int Broker::StartHTTP(const HttpHandler& handler) {
  try {
    if (!http_listener_) http_listener_ = std::make_unique<HttpListener>(MaxThreads);
    const int port = DefPort;
    if (port <= 0) {
      LogNote("[ERROR] WSDL сервис не запущен, т.к. порт <= 0 ", 0);
      return kHttpNotStarted;
    }
    if (http_listener_->Active()) {
      LogNote("[ERROR] WSDL сервис запущен ранее, порт " + std::to_string(port), 0);
      return kHttpNotStarted;
    }
    http_listener_->Activate(port, handler ? handler : NoFrontEnd, MaxRequestSize);
    if (http_listener_->Active()) {
      IsStarted = true;
      LogNote("Успешно запущен WSDL сервис, порт " + std::to_string(port), 0);
      return 0;
    }
    LogNote("[ERROR] WSDL сервис не запущен, порт " + std::to_string(port), 0);
    return kHttpNotStarted;
  } catch (const std::exception& e) {
    LogError(e, kModule, "Start WSDL Service, code " + std::to_string(kHttpNotStarted));
    return kHttpNotStarted;
  }
}

int Broker::StartHTTPS(const HttpHandler& handler) {
  if (!https_listener_) https_listener_ = std::make_unique<HttpListener>(MaxThreads);
  const int port = SSLPort;
  int result = kNoListener;
  if (port > 0 && !https_listener_->Active()) {
    try {
      CheckGenerateCertificate();
      const std::string ca = CertfPath + "ca.cer", cert = CertfPath + "test.cer",
                        key = CertfPath + "test.key";
      if (FileExists(ca) && FileExists(cert) && FileExists(key)) {
        Poco::Net::Context::Params params;
        params.privateKeyFile = key;
        params.certificateFile = cert;
        params.caLocation = ca;
        params.verificationMode = Poco::Net::Context::VERIFY_NONE;
        params.loadDefaultCAs = false;
        params.cipherList = "HIGH:!aNULL:!MD5:!RC4";
        Poco::Net::Context::Ptr context =
            new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, params);
        context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
        https_listener_->SetTlsContext(context);
        https_listener_->Activate(port, handler ? handler : NoFrontEnd, MaxRequestSize);
        if (https_listener_->Active()) {
          IsStarted = true;
          LogNote("Успешно запущен WSDL сервис (SSL), порт " + std::to_string(port), 0);
          result = 0;
        } else {
          LogNote("[ERROR] WSDL сервис(SSL) не запущен, порт " + std::to_string(port), 0);
        }
      } else {
        LogNote("[ERROR] WSDL сервис(SSL) не запущен. Не найден путь - \"Certificate Path\" ", 0);
      }
    } catch (const std::exception& e) {
      LogError(e, kModule, "Start WSDL Service(SSL), code" + std::to_string(kNoListener));
      return kNoListener;
    }
  }
  return result;
}

void Broker::CheckGenerateCertificate() {
  if (FileExists(CertfPath + "ca.cer") && FileExists(CertfPath + "test.cer")) return;
  CertificateGenerator gen;
  gen.SetSSLPath(ExeDir() + "PX_SSL");
  gen.SetCompany("Компания Orvex (ОРВЕКС)");
  gen.SetAuthority("Orvex PX Authority");
  gen.SetTarget("Orvex Microservers");
  gen.SetPassword(CertPassword);
  gen.Generate();
}

int Broker::RegisterSelf(SqliteRegistry& registry) {
  try {
    registry.RegisterOwnStructure(IGuid, std::string(kSelfStructure));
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
    IsStarted = false;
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
