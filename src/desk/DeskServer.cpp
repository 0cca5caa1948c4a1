/*
 * Runs pxdesk's service: it holds the settings, the connection pool and the two listeners. ReadIni
 * has to come first, because CheckDb and StartService work from the settings it stores.
 * StartService then makes the pool and the listeners if they do not exist yet and activates each
 * listener that has a port, with the handler the front end returns. A request passes from a
 * listener through that handler (see DeskWebFront) to the server's operations, which reach the
 * database through work objects over the pool. StopService deactivates the listeners but keeps
 * them and the pool for the next start.
 */
#include "desk/DeskServer.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "broker/ServerTls.h"
#include "db/OdbcConnection.h"
#include "db/WorkDatabase.h"
#include "logging/AppLog.h"
#include "registry/DatabaseCheck.h"
#include "util/ProcessPaths.h"
#include "web/WebRouter.h"

namespace px::desk {

namespace {

constexpr const char* kModule = "PX Setings";
// Request threads per listener: calls that wait on feature servers hold one each.
constexpr int kListenerThreads = 256;
// 64 << 20 is 67,108,864 bytes, given to both listeners and to the client that calls feature
// servers. The cast comes before the shift so that a larger figure would still be computed as
// size_t.
constexpr std::size_t kMaxRequestBytes = std::size_t{64} << 20;

// Keeps only the file name without its last extension: /opt/px/pxdesk.exe gives HomeDir() followed
// by "pxdesk.ini". No separator is added, so HomeDir() has to end with one.
std::string IniPathFor(const std::string& exe_path) {
  return HomeDir() + std::filesystem::path(exe_path).stem().string() + ".ini";
}

HttpResponse NoFrontEnd(HttpRequest&) {
  return {503, "text/plain; charset=utf-8", "No web front is installed.\n"};
}

}  // namespace

// Nothing is read, bound or connected here; the ports stay 0 until ReadIni. The metrics receive
// the listener pointers while these are still null, since the listeners are made by the first
// StartService.
DeskServer::DeskServer(FrontEnd front_end, std::string ini_file, ConnectionOpener opener)
    : OperatorSettings(TCompression::c_Base64, 0, 0),
      ini_file_(ini_file.empty() ? IniPathFor(ExePath()) : std::move(ini_file)),
      front_end_(std::move(front_end)),
      opener_(std::move(opener)),
      fs_client_(std::make_unique<SoapHttpClient>(nullptr, kMaxRequestBytes)),
      random_(static_cast<std::mt19937::result_type>(
          std::chrono::system_clock::now().time_since_epoch().count())) {
  metrics_.AddServerSources(http_listener_, https_listener_);
}

// The resets are explicit because members are destroyed in reverse order of declaration: random_,
// the mutexes, fs_calls_ and metrics_ would otherwise be gone before the listeners whose requests
// use them.
DeskServer::~DeskServer() {
  http_listener_.reset();
  https_listener_.reset();
  pool_.reset();
}

// Built from the current settings at each call, so CheckDb follows a newly read driver name while
// an existing pool keeps the opener it was made with.
ConnectionOpener DeskServer::Opener() const {
  return opener_ ? opener_ : OdbcConnectionOpener(settings_.odbc_driver);
}

int DeskServer::ReadIni() {
  is_started_ = false;
  read_problems_.clear();
  try {
    std::optional<DeskSettings> read = ReadDeskSettings(ini_file_);
    if (!read) {
      LogNote("INI file not found!");
      read_problems_.push_back(ini_file_ + ": no such settings file");
      return 1;
    }
    // Assigned only after the whole file was read, so a failed reading leaves the previous
    // settings in place.
    settings_ = std::move(*read);
  } catch (const SettingsError& e) {
    for (const SettingProblem& p : e.Problems()) {
      read_problems_.push_back(p.Line());
      LogNote("[ERROR] " + LogText(p.Line()));
    }
    return 1;
  } catch (const std::exception& e) {
    read_problems_.push_back(e.what());
    LogError(e, kModule, "Read_Ini");
    return 1;
  }
  // These are the values the operator can change while the program runs. The listeners start from
  // these ports, not from those in settings_.
  full_log_ = settings_.full_log;
  compression_ = settings_.compression;
  http_port_ = settings_.http_port;
  https_port_ = settings_.https_port;
  return 0;
}

int DeskServer::CheckDb() {
  return CheckDatabase(settings_.udl_path, settings_.database_name, Opener());
}

int DeskServer::StartService() {
  if (!pool_) {
    // Once per object: a later start reuses these connections, or fails as this one did.
    pool_ = std::make_unique<ConnectionPool>(
        ConnectionParams{settings_.udl_path, settings_.database_name, "", ""}, settings_.pool_size,
        Opener());
  }
  // The first slot speaks for the whole pool: a negative id there means that it could not be
  // created. front() needs at least one slot.
  if (pool_->Slots().front().id < 0) {
    LogNote("[ERROR] Failed \"create connection pool\"! ");
    return 0;
  }
  HttpListenerLimits limits;
  limits.max_body_bytes_in_flight = settings_.max_bytes_in_flight;
  // Made once and reused by later starts, so these limits are the ones read before the first
  // start.
  if (!http_listener_) http_listener_ = std::make_unique<HttpListener>(kListenerThreads, limits);
  if (!https_listener_) https_listener_ = std::make_unique<HttpListener>(kListenerThreads, limits);
  // Asked for again at every start, so a new handler can take up settings read since the last one.
  const HttpHandler handler = front_end_ ? front_end_(*this) : HttpHandler(NoFrontEnd);

  int result = 0;
  // Each listener has its own try block: an error from the plain one is logged and the TLS one is
  // still attempted.
  try {
    StartHttp(handler);
  } catch (const std::exception& e) {
    LogError(e, kModule, "Start WSDL Service");
    result = 1;
  }
  try {
    StartHttps(handler);
    // Reached whenever StartHttps returns, also when its port is 0 or the certificate files are
    // missing. An exception skips this line and the proxy step.
    active_ = true;
    if (!settings_.proxy_host.empty() && settings_.proxy_port > 0) TryProxyListener();
  } catch (const std::exception& e) {
    LogError(e, kModule, "Start WSDL Service(SSL)");
    result = 1;
  }
  return result;
}

// Does nothing for port 0 or while the listener is active, so a changed port takes effect only
// after a stop. The port is copied once so that the log names the number really tried, even if the
// operator changes it meanwhile.
void DeskServer::StartHttp(const HttpHandler& handler) {
  const int port = http_port_;
  if (port <= 0 || http_listener_->Active()) return;
  http_listener_->Activate(port, handler, kMaxRequestBytes);
  if (http_listener_->Active()) {
    is_started_ = true;
    LogNote("Run WSDL service, port " + std::to_string(port));
  } else {
    LogNote("[ERROR] WSDL service not running, port " + std::to_string(port));
  }
}

void DeskServer::StartHttps(const HttpHandler& handler) {
  const int port = https_port_;
  if (port <= 0 || https_listener_->Active()) return;
  // The returned text is only kept for the log line below. Whether the start goes on is decided by
  // the files found in the folder, not by this result.
  const std::string not_made =
      EnsureServerCertificates(settings_.certificate_path, settings_.cert_password);
  const ServerCertificateFiles files(settings_.certificate_path);
  if (!files.Complete()) {
    // The folder, and why the files could not be made there, so the operator can act.
    LogNote("[ERROR] WSDL service(SSL) not running. Not found files in \"Certificate Path\" " +
            LogText(settings_.certificate_path) +
            (not_made.empty() ? std::string() : "; they could not be made: " + LogText(not_made)));
    return;
  }
  // The context must be set before activation, and it is built anew at each start, so replaced
  // certificate files are used after a stop and start.
  https_listener_->SetTlsContext(MakeServerTlsContext(files));
  https_listener_->Activate(port, handler, kMaxRequestBytes);
  if (https_listener_->Active()) {
    is_started_ = true;
    LogNote("Run WSDL service(SSL), port " + std::to_string(port));
  } else {
    LogNote("[ERROR] WSDL service(SSL) not running, port " + std::to_string(port));
  }
}

void DeskServer::TryProxyListener() {
  // The proxy listener has never had a connection handler, and a TCP listener without one
  // cannot become active. No socket is bound for it: the start reports the failure it
  // always had, at every start.
  const std::runtime_error refused("The TCP/IP top server on " + settings_.tcp_host + ":" +
                                   std::to_string(settings_.tcp_port) +
                                   " has no connection handler and cannot be activated");
  // Logged but not thrown, so StartService's result is unaffected.
  LogError(refused, kModule, "Starting TCP/IP  top server");
}

int DeskServer::StopService() {
  try {
    // Both pointers are null before the first start, and stopping then still succeeds.
    if (http_listener_) http_listener_->Deactivate();
    if (https_listener_) https_listener_->Deactivate();
    is_started_ = false;
    LogNote("Stop all WSDL service");
    return 0;
  } catch (const std::exception& e) {
    LogError(e, kModule, "Stop WSDL Service");
    return 1;
  }
}

void DeskServer::CheckGenerateCertificate() {
  // The generator's texts reach the openssl tool as UTF-8 bytes, which is how every text of
  // this program is held already.
  EnsureServerCertificates(settings_.certificate_path, settings_.cert_password);
}

// Compression comes from the operator's live value and the rest from the settings, so answers name
// the encoding in force now. Designated initialisers must keep the order in which the struct
// declares its fields.
PxInfoSource DeskServer::InfoSource() const {
  return PxInfoSource{.IGuid = settings_.own_guid,
                      .TypeGUID = settings_.type_guid,
                      .PlexaName = settings_.plexa_name,
                      .VersDB = settings_.version_db,
                      .WorkDB = "MS SQL",
                      .Compression = compression_.load(),
                      .ConnectTimeout = settings_.connect_timeout_ms,
                      .ReceiveTimeout = settings_.receive_timeout_ms,
                      .SendTimeout = settings_.send_timeout_ms};
}

std::string DeskServer::MakeResult(ResultCode Code) const {
  // The px:: prefix is needed: the plain name would find this member function instead of the
  // shared one.
  return px::MakeResult(Code, settings_.own_guid);
}

std::string DeskServer::MakePXInfo() const {
  return px::MakePXInfo(InfoSource());
}

AnswerPtr DeskServer::MakeAnswer(const std::string& Text, const std::string& ID,
                                 TCompression C) const {
  return px::MakeAnswer(Text, ID, C, InfoSource());
}

// Both ends are included and no zeros are added, so 7 gives "7". Numbers can repeat and must not
// serve as unique keys. The lock is needed because each draw changes the generator's state.
std::string DeskServer::NewRequestNumber() {
  std::lock_guard<std::mutex> lock(random_mutex_);
  return std::to_string(std::uniform_int_distribution<int>(0, 9999)(random_));
}

std::unique_ptr<WorkDatabase> DeskServer::NewWork() const {
  // A request waits for a pooled connection at most as long as for a feature server's answer.
  return std::make_unique<WorkDatabase>(WorkDatabaseContext{
      pool_.get(), settings_.pool_size, std::chrono::milliseconds(settings_.receive_timeout_ms),
      ConnectionOpener()});
}

// The cheap checks come first, so a stopped server answers without touching the database. With
// ports 8081 and 0 only the plain listener has to be active. The query borrows from the same pool
// as the requests, so a pool that is fully in use can delay the answer.
bool DeskServer::Healthy() const {
  if (!pool_ || !IsStarted()) return false;
  if (http_port_ > 0 && !(http_listener_ && http_listener_->Active())) return false;
  if (https_port_ > 0 && !(https_listener_ && https_listener_->Active())) return false;
  try {
    const auto work = NewWork();
    if (work->SetWorkDb(settings_.udl_path, "", "", false) != 0) return false;
    DbQuery& query = work->Work();
    query.SetSql("SELECT 1");
    query.Open();
    const bool answered = !query.Eof();
    query.Close();
    return answered;
  } catch (const std::exception&) {
    return false;
  }
}

// The server is captured by reference and must outlive the handler. The node limit is fixed when
// the front is made, whereas metrics and health are asked of the server at each call.
HttpHandler DeskWebFront(DeskServer& server) {
  WebFrontOptions options;
  options.max_xml_nodes = server.Settings().max_xml_nodes;
  options.custom_listing = false;
  options.edition = ContractEdition::kDesk;
  options.metrics_page = [&server] { return server.Metrics().Render(); };
  options.healthy = [&server] { return server.Healthy(); };
  // Every operation the listeners dispatch is counted on its way through.
  auto metered = std::make_shared<MeteredService>(server, server.Metrics());
  auto router = std::make_shared<const WebRouter>(*metered, std::move(options));
  // The router was built over *metered, so the handler holds both pointers to keep the two alive
  // for as long as any copy of it exists.
  return [metered, router](HttpRequest& request) { return router->Handle(request); };
}

}  // namespace px::desk
