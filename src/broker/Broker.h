// Broker: the server object of both programs. It is given its settings, its policy (what
// pxdesk does differently), its log and the way it gets its registry; it owns the two
// listeners, the client it calls feature servers with and the counters of its work, and
// answers the five operations of the published interface as coroutines on the listeners'
// event loops, handing what blocks (the registry's database, file reads) to their workers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "broker/FeatureServerCalls.h"
#include "broker/Metrics.h"
#include "broker/OperatorSettings.h"
#include "broker/ResultDocuments.h"
#include "broker/ServerPolicy.h"
#include "broker/ServerSettings.h"
#include "logging/Log.h"
#include "net/HttpListener.h"
#include "registry/FeatureServerRegistry.h"
#include "soap/Contract.h"
#include "soap/SoapClient.h"
#include "util/LoopShared.h"

namespace px {

// The server's own result codes (0 is success); the SOAP answers carry ResultCode instead.
enum ServiceCode : int {
  kServiceOk = 0,
  kListenerRaised = 1,         // starting a listener raised an error (pxdesk)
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
  // The registry of a start. pxserver opens its file anew at every start; pxdesk opens its
  // pool at the first start and keeps it (the policy says which).
  struct OpenedRegistry {
    std::shared_ptr<FeatureServerRegistry> registry;  // null: none could be had
    int code = kServiceOk;                            // why not
    // Why not, for the operator: what could not be opened and the system's reason; empty
    // when the code says all there is.
    std::string problem;
  };
  using RegistryOpener = std::function<OpenedRegistry(Log&)>;
  // Makes the listeners' handler at each start; the host builds the web front here. Without
  // one the listeners answer 503.
  using FrontEnd = std::function<HttpHandler(Broker&)>;

  // The log must outlive the object.
  Broker(ServerSettings settings, ServerPolicy policy, Log& log, RegistryOpener opener,
         FrontEnd front_end = {});
  // The listeners first: their requests still use everything else.
  ~Broker() override;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  const ServerSettings& Settings() const { return settings_; }
  const ServerPolicy& Policy() const { return policy_; }
  Log& GetLog() const { return log_; }

  // Opens the registry (unless the last start's is kept), then starts the listeners on the
  // ports set now: kServiceOk, or the ServiceCode saying why not.
  int StartService();
  // Stops both listeners, waiting for their requests; pxserver also lets its registry go.
  int StopService();
  // Why the last start failed, or a listener with a port set did not start: one line per
  // cause, naming the file, port or path and the system's reason. Empty after a clean start.
  // Read on the thread that starts.
  const std::vector<std::string>& StartProblems() const { return start_problems_; }
  // Every listener with a port set runs.
  bool AllListenersRun() const;
  // Makes the certificate authority and the server certificate when they are missing.
  void CheckGenerateCertificate();

  // The published operations.
  Awaitable<AnswerPtr> SetFSAvailableStructures(const TFeatureServer& Value,
                                                const CallContext& call) override;
  Awaitable<AnswerPtr> RemoveFS(const std::string& FSInstanceGUID,
                                const CallContext& call) override;
  Awaitable<AnswerPtr> GetStructuresList(const CallContext& call) override;
  Awaitable<AnswerPtr> SetClientRequest(const TClientRequest& Value,
                                        const CallContext& call) override;
  Awaitable<int> GetCertificate(std::string& RootCert, std::string& CertFile,
                                const CallContext& call) override;
  // Registration and removal only from the networks of the admin networks setting (all when
  // empty).
  bool AcceptsAdministration(const std::string& peer_host) override;

  // Calls running now to the feature server at this URL.
  int RunningCalls(const std::string& url) const { return fs_calls_.Running(url); }
  // Calls waiting now for one of those to end.
  std::size_t WaitingCalls(const std::string& url) const { return fs_calls_.Waiting(url); }

  // The registry while the service has one; ServiceUnavailableError otherwise. The caller's
  // reference keeps it alive across a concurrent stop.
  std::shared_ptr<FeatureServerRegistry> Registry() const;
  // Whether a start has opened the registry (and, for pxdesk, kept it).
  bool HasRegistry() const { return registry_.Load() != nullptr; }

  // The counters of this object's work; they live across stops and starts.
  BrokerMetrics& Metrics() { return metrics_; }
  // True while the registry answers a query and every listener with a port set runs.
  bool Healthy() const;

  // Ports actually bound; 0 while that listener is not active.
  int HttpPort() const { return http_listener_->Port(); }
  int HttpsPort() const { return https_listener_->Port(); }

  // The answer documents, filled from this object's settings.
  std::string MakeResult(ResultCode Code) const;
  std::string MakePXInfo() const;
  AnswerPtr MakeAnswer(const std::string& Text, const std::string& ID, TCompression C) const;

 private:
  class ClientRequestSteps;

  int StartHttp(const HttpHandler& handler);
  int StartHttps(const HttpHandler& handler);
  void RegisterSelf(FeatureServerRegistry& registry);
  PxInfoSource InfoSource() const;
  // An identifier for an operation the client gives none for (see the policy).
  std::string NewIdentifier();
  // The registry for an operation, or null when the policy answers nil before the first
  // start; ServiceUnavailableError when stopped otherwise.
  std::shared_ptr<FeatureServerRegistry> OperationRegistry() const;
  AnswerPtr SelfStructure(FeatureServerRegistry& registry, const TClientRequest& request);
  // Calls Structures on the feature server at address with the request stamped with
  // PX_INFO: its answer (stamped too) when it has data, a RESULT with code 7 otherwise;
  // *unsent says whether a failed call failed before any byte of the request reached it.
  Awaitable<AnswerPtr> CallFeatureServer(const TClientRequest& request,
                                         const FeatureServerAddress& address,
                                         std::shared_ptr<FeatureServerRegistry> registry,
                                         const CallContext& call, bool* unsent);
  // The turn of a structure's next request under round-robin routing: 0, 1, 2...
  std::size_t NextTurn(const std::string& structure);
  // A feature server whose call failed: out of the registry (pxserver), and the error
  // reported. Runs on a worker.
  void FeatureServerFailed(FeatureServerRegistry& registry, const FeatureServerAddress& address,
                           const std::exception& error);

  const ServerSettings settings_;
  const ServerPolicy policy_;
  Log& log_;
  const RegistryOpener opener_;
  const FrontEnd front_end_;

  // Set by a start that opened it; cleared by a stop unless the policy keeps it. Requests
  // take their own reference (on a listener's loop, through the loop's own handle).
  LoopShared<FeatureServerRegistry> registry_;
  // Calls to feature servers: which servers are trusted, resolved WSDL endpoints. Made by
  // each start (its CA file may not have been readable before), so held by reference count.
  LoopShared<SoapHttpClient> fs_client_;
  // PX_INFO of forwarded calls, made once per second rather than twice per call.
  PxInfoStamp px_info_stamp_;
  // Both exist from the start, so that health and metrics never see one half made.
  const std::unique_ptr<HttpListener> http_listener_;
  const std::unique_ptr<HttpListener> https_listener_;
  BrokerMetrics metrics_;
  FeatureServerCalls fs_calls_;
  std::vector<std::string> start_problems_;

  std::mutex turns_mutex_;  // guards turns_
  std::unordered_map<std::string, std::size_t> turns_;
  std::mutex random_mutex_;  // guards random_
  std::mt19937 random_;
};

}  // namespace px
