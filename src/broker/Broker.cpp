/*
 * Runs the life of one server object with a plain and a TLS listener that share one handler. A
 * start replaces the feature server client, takes the registry still held or asks the opener for
 * one, and only then activates the listeners. A stop takes the listeners down first and then drops
 * the registry, unless the policy keeps it. Registry and client sit in shared handles, so a reader
 * loads its own reference and tests it for null. Causes of a failed start collect in
 * start_problems_, while the policy picks the codes and log texts that come out.
 */
#include "broker/Broker.h"

#include <chrono>
#include <set>
#include <thread>

#include "broker/ServerTls.h"
#include "soap/SoapErrors.h"

namespace px {

namespace {

constexpr const char* kModule = "PX Setings";

// Stands in when no front end was given, so the ports still bind and each request gets a 503
// instead of a refused connection.
HttpHandler NoFrontEnd() {
  return [](HttpRequest&, const Offload&) -> Awaitable<HttpResponse> {
    co_return HttpResponse{503, "text/plain; charset=utf-8", "No web front is installed.\n"};
  };
}

// Called once per listener, so each of the two is given the whole max_bytes_in_flight, not half of
// it.
HttpListenerLimits ListenerLimits(const ServerSettings& settings) {
  HttpListenerLimits limits;
  limits.max_body_bytes_in_flight = settings.max_bytes_in_flight;
  return limits;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The server object

Broker::Broker(ServerSettings settings, ServerPolicy policy, Log& log, RegistryOpener opener,
               FrontEnd front_end)
    : OperatorSettings(settings.compression, settings.http_port, settings.https_port),
      settings_(std::move(settings)),
      policy_(std::move(policy)),
      log_(log),
      opener_(std::move(opener)),
      front_end_(std::move(front_end)),
      http_listener_(
          std::make_unique<HttpListener>(settings_.max_threads, ListenerLimits(settings_))),
      https_listener_(
          std::make_unique<HttpListener>(settings_.max_threads, ListenerLimits(settings_))),
      random_(static_cast<std::mt19937::result_type>(
          std::chrono::system_clock::now().time_since_epoch().count())) {
  // The initialisers above depend on order: the base class reads the settings parameter before it
  // is moved from, and the listeners read settings_, which is declared ahead of them in the class.
  full_log_ = settings_.full_log;
  metrics_.AddServerSources(log_, *http_listener_, *https_listener_);
  if (!policy_.shows_registry_size) return;
  // Read from the running registry when the metrics page is built; absent while stopped.
  metrics_.SetSource("px_registered_structures", "Structures served by registered feature servers.",
                     "gauge", [this]() -> std::optional<double> {
                       // The local reference keeps the registry alive while its table is read,
                       // even if a stop clears registry_ meanwhile.
                       auto registry = registry_.Load();
                       if (!registry) return std::nullopt;
                       return static_cast<double>(registry->StructureTable().Rows.size());
                     });
  metrics_.SetSource("px_registered_feature_servers", "Feature servers in the registry.", "gauge",
                     [this]() -> std::optional<double> {
                       auto registry = registry_.Load();
                       if (!registry) return std::nullopt;
                       const DataSet table = registry->StructureTable();
                       const int guid = table.FindField("FS_GUID");
                       // The table can name a server in several rows, so its GUIDs go through a
                       // set: three rows of one server and one of another give 2 here, but 4 in
                       // the gauge above.
                       std::set<std::string> servers;
                       for (const auto& row : table.Rows) servers.insert(row[guid].AsString());
                       return static_cast<double>(servers.size());
                     });
}

// Members declared after the listeners, such as metrics_, fs_calls_ and turns_, are destroyed
// before them. Deactivating here ends the requests while those still exist.
Broker::~Broker() {
  http_listener_->Deactivate();
  https_listener_->Deactivate();
}

std::shared_ptr<FeatureServerRegistry> Broker::Registry() const {
  auto registry = registry_.Load();
  if (!registry) throw ServiceUnavailableError("The service is stopped");
  return registry;
}

// Unlike Registry(), this can return null when the policy sets nil_until_opened, so callers must
// test the result.
std::shared_ptr<FeatureServerRegistry> Broker::OperationRegistry() const {
  auto registry = registry_.Load();
  if (!registry && !policy_.nil_until_opened) {
    throw ServiceUnavailableError("The service is stopped");
  }
  return registry;
}

// A port of 0 or below counts as switched off and is not held against the server; with both off
// the answer is true.
bool Broker::AllListenersRun() const {
  if (http_port_ > 0 && !http_listener_->Active()) return false;
  if (https_port_ > 0 && !https_listener_->Active()) return false;
  return true;
}

// The flags in memory are tested first, so the registry is queried only when the rest is in order.
bool Broker::Healthy() const {
  auto registry = registry_.Load();
  if (!registry || !IsStarted() || !AllListenersRun()) return false;
  return registry->Answers();
}

PxInfoSource Broker::InfoSource() const {
  PxInfoSource s;
  s.InstanceGuid = settings_.own_guid;
  s.TypeGUID = settings_.type_guid;
  s.PlexaName = settings_.plexa_name;
  s.DatabaseVersion = settings_.version_db;
  // Taken from the operator settings, which can change while the server runs; the other fields
  // come from settings_, which is const.
  s.Compression = compression_.load();
  s.ConnectTimeout = settings_.connect_timeout_ms;
  s.ReceiveTimeout = settings_.receive_timeout_ms;
  s.SendTimeout = settings_.send_timeout_ms;
  return s;
}

std::string Broker::MakeResult(ResultCode Code) const {
  // The px:: prefix reaches the free function, which the member of the same name would otherwise
  // hide.
  return px::MakeResult(Code, settings_.own_guid);
}

std::string Broker::MakePXInfo() const {
  return px::MakePXInfo(InfoSource());
}

AnswerPtr Broker::MakeAnswer(const std::string& Text, const std::string& ID, TCompression C) const {
  return px::MakeAnswer(Text, ID, C, InfoSource(), &log_);
}

std::size_t Broker::NextTurn(const std::string& structure) {
  std::lock_guard lock(turns_mutex_);
  // A structure not seen before starts at 0 and the old value is returned: 0, then 1, then 2. The
  // lock makes reading and counting one step for concurrent requests.
  return turns_[structure]++;
}

std::string Broker::NewIdentifier() {
  if (!policy_.numbered_requests) return NewRequestID();
  // The generator changes its state with each draw, so draws are serialised. Numbers from 0 to
  // 9999 can repeat, so they must not serve as unique keys.
  std::lock_guard<std::mutex> lock(random_mutex_);
  return std::to_string(std::uniform_int_distribution<int>(0, 9999)(random_));
}

// A registry kept from an earlier start skips the opener and leaves result at kServiceOk. The
// client is made anew each time, so a corrected CA file takes effect at the next start.
int Broker::StartService() {
  start_problems_.clear();
  SoapClientOptions options;
  options.max_answer_bytes = settings_.max_request_bytes;
  options.keep_alive = settings_.fs_keep_alive;
  options.idle_timeout = std::chrono::milliseconds(settings_.fs_idle_close_ms);
  options.ca_file = settings_.fs_ca_file;
  std::shared_ptr<SoapHttpClient> client;
  try {
    client = std::make_shared<SoapHttpClient>(options);
  } catch (const std::exception& e) {
    // Feature servers with certificates of their own CA stay unreachable; the rest work.
    log_.Error(e, kModule, "Feature server CA file " + settings_.fs_ca_file);
    start_problems_.push_back(std::string(policy_.texts.fs_ca_file_key) + " " +
                              settings_.fs_ca_file + ": " + e.what());
    options.ca_file.clear();
    client = std::make_shared<SoapHttpClient>(options);
  }
  // Stored before a listener accepts, so the first request already finds a client.
  fs_client_.Store(std::move(client));

  auto registry = registry_.Load();
  int result = kServiceOk;
  if (!registry) {
    OpenedRegistry opened = opener_(log_);
    registry = std::move(opened.registry);
    // A null registry counts as kStoreOpenFailed whatever code came with it. A registry that comes
    // with another code than kServiceOk is not stored either.
    result = registry ? opened.code : kStoreOpenFailed;
    if (result != kServiceOk) {
      start_problems_.push_back(!opened.problem.empty() ? opened.problem
                                                        : "registry: cannot be opened (code " +
                                                              std::to_string(result) + ")");
    }
  }
  if (result != kServiceOk || !registry) {
    // With this text set, a missing registry still returns kServiceOk although no listener was
    // started; the cause remains in start_problems_.
    if (!policy_.texts.registry_not_opened.empty()) {
      log_.Note(policy_.texts.registry_not_opened);
      return kServiceOk;
    }
  } else {
    // The registry is in place before a listener accepts, so no request ever finds the
    // object half started.
    registry_.Store(registry);
    // Done before the listeners start, so the first request can already find the server's own
    // structure.
    if (policy_.answers_own_structure) RegisterSelf(*registry);
    const HttpHandler handler = front_end_ ? front_end_(*this) : NoFrontEnd();
    const int http = StartHttp(handler);
    const int https = StartHttps(handler);
    if (policy_.start_reports_outcome) {
      // One running listener is enough for success: 1002 from HTTP with 0 from HTTPS leaves result
      // at 0. When both fail, StopService also undoes the storing of the registry, and the start
      // returns 1001.
      if (http != kServiceOk && https != kServiceOk) {
        StopService();
        result = kNoListener;
      }
    } else if (http == kListenerRaised || https == kListenerRaised) {
      result = kListenerRaised;
    }
    // Runs once the registry is in place, even if a listener failed.
    if (policy_.after_start) policy_.after_start(log_);
  }
  if (policy_.start_reports_outcome) {
    log_.Note(result == kServiceOk ? policy_.texts.services_started
                                   : policy_.texts.services_not_started);
  }
  return result;
}

int Broker::StartHttp(const HttpHandler& handler) {
  const ServerTexts& t = policy_.texts;
  // Read once, so the port tried and the port named in the log are the same.
  const int port = http_port_;
  try {
    if (port <= 0) {
      if (!t.http_no_port.Empty()) log_.Note(t.http_no_port.With(""));
      return kHttpNotStarted;
    }
    if (http_listener_->Active()) {
      if (!t.http_running_already.Empty())
        log_.Note(t.http_running_already.With(std::to_string(port)));
      return kHttpNotStarted;
    }
    // Port 0 lets the system choose a free port, which is why the success note asks the listener
    // for its port instead of using the configured one.
    http_listener_->Activate(settings_.any_port ? 0 : port, handler, settings_.max_request_bytes);
    if (http_listener_->Active()) {
      // Either listener sets this flag; only a completed StopService clears it.
      is_started_ = true;
      log_.Note(t.http_started.With(std::to_string(http_listener_->Port())));
      return kServiceOk;
    }
    log_.Note(t.http_not_started.With(std::to_string(port)));
    return kHttpNotStarted;
  } catch (const std::exception& e) {
    log_.Error(e, kModule, t.http_start_error_action);
    start_problems_.push_back(std::string("http listener: ") + e.what());
    // The exception ends here, so StartService still goes on to try the TLS listener.
    return policy_.start_reports_outcome ? kHttpNotStarted : kListenerRaised;
  }
}

int Broker::StartHttps(const HttpHandler& handler) {
  const ServerTexts& t = policy_.texts;
  const int port = https_port_;
  // A port that is off and a listener already running both end here without a note or a start
  // problem.
  if (port <= 0 || https_listener_->Active()) return kNoListener;
  try {
    const std::string not_made =
        EnsureServerCertificates(settings_.certificate_path, settings_.cert_password, log_);
    const ServerCertificateFiles files(settings_.certificate_path);
    // The files on disk decide, not the outcome of making them: a failed attempt does not matter
    // when a complete set is there.
    if (!files.Complete()) {
      // The folder, and why the files could not be made there, so the operator can act.
      const std::string why =
          not_made.empty() ? std::string() : "; they could not be made: " + not_made;
      log_.Note(std::string(t.https_no_certificates) + LogText(settings_.certificate_path) +
                LogText(why));
      start_problems_.push_back("https listener: no ca.cer, test.cer and test.key in " +
                                settings_.certificate_path + why);
      return kNoListener;
    }
    // Set before activation so that the first connection has its certificate; it is built from the
    // files at each start, so replaced files are picked up then.
    https_listener_->SetTlsContext(MakeServerTlsContext(files));
    https_listener_->Activate(settings_.any_port ? 0 : port, handler, settings_.max_request_bytes);
    if (https_listener_->Active()) {
      is_started_ = true;
      log_.Note(t.https_started.With(std::to_string(https_listener_->Port())));
      return kServiceOk;
    }
    log_.Note(t.https_not_started.With(std::to_string(port)));
    return kNoListener;
  } catch (const std::exception& e) {
    log_.Error(e, kModule, t.https_start_error_action);
    start_problems_.push_back(std::string("https listener: ") + e.what());
    return policy_.start_reports_outcome ? kNoListener : kListenerRaised;
  }
}

void Broker::CheckGenerateCertificate() {
  (void)EnsureServerCertificates(settings_.certificate_path, settings_.cert_password, log_);
}

// A failure is only logged, with code 1005 in the text, and the start goes on without the broker's
// own row.
void Broker::RegisterSelf(FeatureServerRegistry& registry) {
  try {
    registry.RegisterOwnStructure(settings_.own_guid, std::string(kSelfStructure));
  } catch (const std::exception& e) {
    log_.Error(e, kModule,
               "Registaration self WSDL interface " + std::to_string(kOwnStructureFailed));
  }
}

int Broker::StopService() {
  try {
    // Both stop accepting at once, and their requests in progress finish side by side: a
    // load balancer must find neither port open while the other still winds up.
    std::exception_ptr https_failure;
    std::thread https([&] {
      try {
        https_listener_->Deactivate();
      } catch (...) {
        // An exception leaving a thread's function would end the process, so it is carried over to
        // the calling thread.
        https_failure = std::current_exception();
      }
    });
    try {
      http_listener_->Deactivate();
    } catch (...) {
      // Destroying a thread that was not joined would terminate the process, so the join comes
      // before the rethrow.
      https.join();
      throw;
    }
    // https_failure may be read only after the join, since the other thread writes it. If both
    // listeners fail, the plain one's error is reported.
    https.join();
    if (https_failure) std::rethrow_exception(https_failure);
    // Reached only when both listeners went down without an error; otherwise the flag and the
    // registry stay as they were.
    is_started_ = false;
    // Requests still holding the registry finish with it; it closes with the last of them.
    if (!policy_.keeps_registry) registry_.Store(nullptr);
    log_.Note(policy_.texts.stopped);
    return kServiceOk;
  } catch (const std::exception& e) {
    log_.Error(e, kModule, policy_.texts.stop_error_action);
    return policy_.start_reports_outcome ? kStopFailed : kListenerRaised;
  }
}

}  // namespace px
