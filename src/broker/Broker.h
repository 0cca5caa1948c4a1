// Broker: the broker's server object (TPlexaServer). It reads its settings from the INI
// file beside the executable, owns the registry, the client it calls feature servers with and
// the two listeners, and answers the five operations of the published interface itself.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker/BrokerSettings.h"
#include "broker/Metrics.h"
#include "broker/OperationSteps.h"
#include "broker/OperatorSettings.h"
#include "broker/ResultDocuments.h"
#include "net/HttpListener.h"
#include "registry/SqliteRegistry.h"
#include "soap/Contract.h"
#include "soap/SoapClient.h"

namespace px {

// The object's own result codes (0 is success); the SOAP answers carry ResultCode instead.
enum ServiceCode : int {
  kServiceOk = 0,
  kStoreOpenFailed = 100,      // the registry file could not be opened
  kStoreTablesFailed = 101,    // its tables could not be listed or created
  kSettingsFailed = 1000,      // the INI file could not be read or written
  kNoListener = 1001,          // neither listener runs (or the TLS one failed)
  kHttpNotStarted = 1002,      // the plain listener did not start
  kStopFailed = 1003,          // stopping raised an error
  kRemoveFailed = 1004,        // removing a feature server failed
  kOwnStructureFailed = 1005,  // the broker's own structure row could not be written
};

class Broker final : public OrvexPlexaWS, public OperatorSettings {
 public:
  // Makes the request handler of each start's listeners; the host builds the web front here.
  // Without one the listeners answer 503.
  using FrontEnd = std::function<HttpFront(Broker&)>;

  // ini_file empty: the executable's name with ".ini" in HomeDir(), read after ConfigFile()
  // when that is set (util/ProcessPaths.h).
  explicit Broker(FrontEnd front_end = {}, std::string ini_file = "");
  ~Broker() override;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  const std::string& IniFile() const { return ini_file_; }
  // Another INI file; takes effect at the next ReadSettings.
  void SetIniFile(std::string ini_file) { ini_file_ = std::move(ini_file); }
  // A settings file read before the INI file and never written; empty: none.
  const std::string& ConfigFile() const { return config_file_; }
  void SetConfigFile(std::string file) { config_file_ = std::move(file); }

  // The settings of the last ReadSettings. They change only there, which the caller does
  // while the service is stopped, so request threads read them without a lock.
  const BrokerSettings& Settings() const { return settings_; }

  // Reads the INI file (writing missing defaults back): 0, or kSettingsFailed.
  int ReadSettings();
  int StartService();
  int StopService();
  // Why the last ReadSettings or StartService failed, or a listener with a port set did not
  // start: one line per cause, naming the file, port or path and the system's reason. Empty
  // after a clean start. Read on the thread that reads the settings and starts.
  const std::vector<std::string>& StartProblems() const { return start_problems_; }
  // Every listener with a port set runs.
  bool AllListenersRun() const;
  void CheckGenerateCertificate();

  // The published operations.
  AnswerPtr SetFSAvailableStructures(const TFeatureServer& Value) override;
  AnswerPtr RemoveFS(const std::string& FSInstanceGUID) override;
  AnswerPtr GetStructuresList() override;
  AnswerPtr SetClientRequest(const TClientRequest& Value) override;
  // The same on a listener's event loop: a plain http:// feature server is called without a
  // thread; the registry's writes and file reads, and other feature servers, on a worker.
  Awaitable<AnswerPtr> SetClientRequestOnLoop(const TClientRequest& Value,
                                              const Offload& offload) override;
  int GetCertificate(std::string& RootCert, std::string& CertFile) override;
  // Registration and removal only from the networks of admin_networks (all when empty).
  bool AcceptsAdministration(const std::string& peer_host) override;

  // Calls running now to the feature server at this URL.
  int RunningCalls(const std::string& url) const { return fs_calls_.Running(url); }

  // The registry while the service runs; ServiceUnavailableError while it is stopped. The
  // caller's reference keeps it alive across a concurrent stop.
  std::shared_ptr<SqliteRegistry> Registry() const;

  // The counters of this object's work; they live across stops and starts.
  BrokerMetrics& Metrics() { return metrics_; }
  // True while the registry answers a lookup and every listener with a port set runs.
  bool Healthy() const;

  // Ports actually bound; 0 while that listener is not active.
  int HttpPort() const { return http_listener_ ? http_listener_->Port() : 0; }
  int HttpsPort() const { return https_listener_ ? https_listener_->Port() : 0; }

  // The answer documents, filled from this object's settings.
  std::string MakeResult(ResultCode Code) const;
  std::string MakePXInfo() const;
  AnswerPtr MakeAnswer(const std::string& Text, const std::string& ID, TCompression C) const;

 private:
  int StartHTTP(const HttpFront& front);
  HttpListenerLimits ListenerLimits() const;
  int StartHTTPS(const HttpFront& front);
  int RegisterSelf(SqliteRegistry& registry);
  AnswerPtr GetSelfStructure(SqliteRegistry& registry, const TClientRequest& Request);
  int DeleteFS(SqliteRegistry& registry, const std::string& FSGUID);
  class ClientRequestSteps;
  // How a request is forwarded to the feature server at address; the references must outlive
  // the call.
  FeatureServerCall ForwardCall(SqliteRegistry& registry, const TClientRequest& Request,
                                const FeatureServerAddress& address);
  PxInfoSource InfoSource() const;

  std::string ini_file_;
  std::string config_file_;
  BrokerSettings settings_;
  std::vector<std::string> start_problems_;

  FrontEnd front_end_;
  // Set by a successful start, cleared by stop; requests take their own reference.
  std::atomic<std::shared_ptr<SqliteRegistry>> registry_;
  // Calls to feature servers: kept connections, resolved WSDL endpoints, trusted CAs.
  // Replaced by each start (its CA file may have changed), so also held by reference count.
  std::atomic<std::shared_ptr<SoapHttpClient>> fs_client_;
  // PX_INFO of forwarded calls, made once per second rather than twice per call.
  PxInfoStamp px_info_stamp_;
  std::unique_ptr<HttpListener> http_listener_;
  std::unique_ptr<HttpListener> https_listener_;
  BrokerMetrics metrics_;
  FeatureServerCallCounter fs_calls_;
};

}  // namespace px
