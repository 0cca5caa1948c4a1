// DeskServer: pxdesk's server object (TPlexaServer of the desktop test build). It reads its
// INI file (Read_Ini, never writing back), checks the work database (Check_DB), creates the
// connection pool at its first start and keeps it across stops, runs the plain and the TLS
// listener (Start_Service, Stop_Service), and answers the five operations of the published
// interface over the pooled registry. Everything both programs do alike (answer documents,
// the call of a feature server, certificates, listeners, web dispatch) is pxserver's code.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "broker/Metrics.h"
#include "broker/OperationSteps.h"
#include "broker/OperatorSettings.h"
#include "broker/ResultDocuments.h"
#include "db/ConnectionPool.h"
#include "db/DbConnection.h"
#include "desk/DeskSettings.h"
#include "net/HttpListener.h"
#include "registry/SqliteRegistry.h"
#include "soap/Contract.h"
#include "soap/SoapClient.h"

namespace px::desk {

class WorkDatabase;

class DeskServer final : public OrvexPlexaWS, public OperatorSettings {
 public:
  // Makes the request handler of each start's listeners (see DeskWebFront). Without one the
  // listeners answer 503.
  using FrontEnd = std::function<HttpHandler(DeskServer&)>;

  // ini_file empty: the executable's path with ".ini". opener empty: ODBC through the
  // driver the INI file names ("odbc_driver").
  explicit DeskServer(FrontEnd front_end = {}, std::string ini_file = "",
                      ConnectionOpener opener = {});
  // Listeners first (their requests still use the pool), then the pool.
  ~DeskServer() override;
  DeskServer(const DeskServer&) = delete;
  DeskServer& operator=(const DeskServer&) = delete;

  const std::string& IniFile() const { return ini_file_; }
  // The settings of the last ReadIni, changed only there, which the caller does while the
  // service is stopped; request threads read them without a lock.
  const DeskSettings& Settings() const { return settings_; }

  // ActiveServer: set by the first start that got past the pool; until then every operation
  // answers with an empty (nil) answer.
  bool IsActive() const { return active_; }

  // Read_Ini: 0 read; 1 the file is missing ("INI file not found!"), could not be read, or
  // holds values that do not fit (each logged as an error line).
  int ReadIni();
  // Why the last ReadIni failed, one line per cause naming the file (and section, key, value
  // and what was expected); empty after a good reading.
  const std::vector<std::string>& ReadProblems() const { return read_problems_; }
  // Check_DB: 0 the work database is usable (created with its tables when missing); 1 not.
  int CheckDb();
  // Start_Service: 1 when starting a listener raised an error, 0 otherwise; whether
  // anything listens is IsStarted().
  int StartService();
  // Stop_Service: the listeners stop; pool and ActiveServer stay for the next start.
  int StopService();
  void CheckGenerateCertificate();

  // The published operations.
  AnswerPtr SetFSAvailableStructures(const TFeatureServer& Value) override;
  AnswerPtr RemoveFS(const std::string& FSInstanceGUID) override;
  AnswerPtr GetStructuresList() override;
  AnswerPtr SetClientRequest(const TClientRequest& Value) override;
  int GetCertificate(std::string& RootCert, std::string& CertFile) override;
  // Registration and removal only from the networks of AdminNetworks (all when empty).
  bool AcceptsAdministration(const std::string& peer_host) override;
  // Calls running now to the feature server at this URL.
  int RunningCalls(const std::string& url) const { return fs_calls_.Running(url); }

  // A work object over the pool, not yet holding a connection: one per operation, and the
  // window's registry view, which keeps its connection for the window's life. Its wait for
  // a connection is bounded by "ReceiveTimeout".
  std::unique_ptr<WorkDatabase> NewWork() const;

  // The counters of this object's work; they live across stops and starts.
  BrokerMetrics& Metrics() { return metrics_; }
  // True while a pooled connection answers a query and every listener with a port set runs.
  bool Healthy() const;

  // The pool, null before the first start.
  const ConnectionPool* Pool() const { return pool_.get(); }
  // Ports actually bound; 0 while that listener is not active.
  int HttpPort() const { return http_listener_ ? http_listener_->Port() : 0; }
  int HttpsPort() const { return https_listener_ ? https_listener_->Port() : 0; }

  // The answer documents, filled from this object's settings.
  std::string MakeResult(ResultCode Code) const;
  std::string MakePXInfo() const;
  AnswerPtr MakeAnswer(const std::string& Text, const std::string& ID, TCompression C) const;

 private:
  ConnectionOpener Opener() const;
  void StartHttp(const HttpHandler& handler);
  void StartHttps(const HttpHandler& handler);
  void TryProxyListener();
  PxInfoSource InfoSource() const;
  // NewRequestID: a number 0..9999 for the operations the client gives none.
  std::string NewRequestNumber();
  // The existence test and inserts of one registration, as one transaction.
  ResultCode RegisterInstance(WorkDatabase& work, const TFeatureServer& value,
                              const FeatureServerRegistration& reg);
  ResultCode WriteRegistration(DbQuery& query, const TFeatureServer& value,
                               const FeatureServerRegistration& reg);
  AnswerPtr CallFeatureServer(const TClientRequest& request, const FeatureServerAddress& address);

  std::string ini_file_;
  std::vector<std::string> read_problems_;
  DeskSettings settings_;
  std::atomic<bool> active_{false};

  FrontEnd front_end_;
  ConnectionOpener opener_;
  // Created by the first start, before any listener, and kept until destruction.
  std::unique_ptr<ConnectionPool> pool_;
  // Calls to feature servers: kept connections and resolved WSDL endpoints.
  std::unique_ptr<SoapHttpClient> fs_client_;
  std::unique_ptr<HttpListener> http_listener_;
  std::unique_ptr<HttpListener> https_listener_;

  BrokerMetrics metrics_;
  FeatureServerCallCounter fs_calls_;  // calls running per feature server

  std::mutex registration_mutex_;  // held by one registration's transaction at a time
  std::mutex random_mutex_;        // guards random_
  std::mt19937 random_;
};

// pxdesk's web front: SOAP below "/soap", WSDL below "/wsdl", and for every other request
// the publisher's plain listing of the published interfaces (no information page).
HttpHandler DeskWebFront(DeskServer& server);

}  // namespace px::desk
