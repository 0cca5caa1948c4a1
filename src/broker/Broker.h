// Broker: the broker's server object (TPlexaServer). It reads its settings from the INI
// file beside the executable, owns the registry, the client it calls feature servers with and
// the two listeners, and answers the five operations of the published interface itself.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "broker/ResultDocuments.h"
#include "net/HttpListener.h"
#include "soap/Contract.h"
#include "soap/SoapClient.h"
#include "store/Registry.h"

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

class Broker final : public OrvexPlexaWS {
 public:
  // Makes the request handler of each start's listeners; the host builds the web front here.
  // Without one the listeners answer 503.
  using FrontEnd = std::function<HttpHandler(Broker&)>;

  explicit Broker(FrontEnd front_end = {});
  ~Broker() override;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Settings. The operations read them each time they run; the window may change
  // FullLog, Compression and the ports while the object lives.
  std::atomic<TCompression> Compression{TCompression::c_Base64_ZLib};
  std::string IGuid;
  std::string DB_PATH;
  std::string PlexaName;
  std::string CertfPath;  // always ends in '/'
  std::string VersDB;
  std::atomic<int> SSLPort{7008};
  std::atomic<int> DefPort{7007};
  int ConnectTimeout = 30000;
  int ReceiveTimeout = 30000;
  int SendTimeout = 30000;
  std::atomic<bool> IsStarted{false};
  std::atomic<bool> FullLog{false};
  std::string CertPassword = "60291735";
  int MaxThreads = 256;               // request threads per listener
  size_t MaxRequestSize = 64u << 20;  // largest SOAP request body accepted
  // A PEM file of CAs to trust for feature servers reached over HTTPS, besides the system's.
  std::string FsCaFile;
  // Logo cell of the service listing page: link and image addresses (empty: no logo).
  std::string LogoLink;
  std::string LogoImage;

  // Where the INI file is; defaults to the executable's path with ".ini".
  std::string IniFileName;

  int ReadSettings();
  int StartService();
  int StopService();
  void CheckGenerateCertificate();

  // The published operations.
  AnswerPtr SetFSAvailableStructures(const TFeatureServer& Value) override;
  AnswerPtr RemoveFS(const std::string& FSInstanceGUID) override;
  AnswerPtr GetStructuresList() override;
  AnswerPtr SetClientRequest(const TClientRequest& Value) override;
  int GetCertificate(std::string& RootCert, std::string& CertFile) override;

  // The registry while the service runs; ServiceUnavailableError while it is stopped. The
  // caller's reference keeps it alive across a concurrent stop.
  std::shared_ptr<SqliteRegistry> Registry() const;

  // Ports actually bound (differs from the settings only when a setting is 0 in tests).
  int HttpPort() const { return http_listener_ ? http_listener_->Port() : 0; }
  int HttpsPort() const { return https_listener_ ? https_listener_->Port() : 0; }

  // The answer documents, filled from this object's settings.
  std::string MakeResult(ResultCode Code) const;
  std::string MakePXInfo() const;
  AnswerPtr MakeAnswer(const std::string& Text, const std::string& ID, TCompression C) const;

 private:
  int StartHTTP(const HttpHandler& handler);
  int StartHTTPS(const HttpHandler& handler);
  int RegisterSelf(SqliteRegistry& registry);
  AnswerPtr GetSelfStructure(SqliteRegistry& registry, const TClientRequest& Request);
  int DeleteFS(SqliteRegistry& registry, const std::string& FSGUID);
  AnswerPtr CallFeatureServer(SqliteRegistry& registry, TClientRequest Request,
                              const FeatureServerAddress& address);
  PxInfoSource InfoSource() const;

  FrontEnd front_end_;
  // Set by a successful start, cleared by stop; requests take their own reference.
  std::atomic<std::shared_ptr<SqliteRegistry>> registry_;
  // Calls to feature servers: kept connections, resolved WSDL endpoints, trusted CAs.
  // Replaced by each start (its CA file may have changed), so also held by reference count.
  std::atomic<std::shared_ptr<SoapHttpClient>> fs_client_;
  std::unique_ptr<HttpListener> http_listener_;
  std::unique_ptr<HttpListener> https_listener_;
};

}  // namespace px
