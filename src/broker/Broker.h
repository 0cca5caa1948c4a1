// Broker: the broker's central object. It reads its settings from the INI file beside
// the executable, owns the registry store, the lock around its statements and the two
// listeners, and answers the five operations of the published interface.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "broker/ResultDocuments.h"
#include "net/HttpListener.h"
#include "soap/Contract.h"

namespace px {

class SqliteDatabase;
class Transaction;

// The registry join the self-answered structure and the information page are built from.
const std::string& SelfQueryText();

class Broker : public OrvexPlexaWS {
 public:
  Broker();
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
  void Start_Proxy() {}
  void Stop_Proxy() {}
  void CheckGenerateCertificate();
  void OnGetSSLPassword(std::string& Password) { Password.clear(); }
  bool OnVerifyPeer(bool AOk) { return AOk; }

  // The published operations.
  AnswerPtr SetFSAvailableStructures(const TFeatureServer& Value) override;
  AnswerPtr RemoveFS(const std::string& FSInstanceGUID) override;
  AnswerPtr GetStructuresList() override;
  AnswerPtr SetClientRequest(const TClientRequest& Value) override;
  int GetCertificate(std::string& RootCert, std::string& CertFile) override;

  // For the web front's information page: the store and its lock while started.
  SqliteDatabase* Store() const { return DB.get(); }
  std::mutex* Lock() const { return store_lock_.get(); }

  // Ports actually bound (differs from the settings only when a setting is 0 in tests).
  int HttpPort() const { return http_listener_ ? http_listener_->Port() : 0; }
  int HttpsPort() const { return https_listener_ ? https_listener_->Port() : 0; }

  // The answer documents, filled from this object's settings.
  std::string MakeResult(int Code) const;
  std::string MakePXInfo() const;
  AnswerPtr MakeAnswer(const std::string& Text, const std::string& ID, TCompression C) const;
  AnswerPtr GetSelfStructure(const TClientRequest& Request);
  int DeleteFS(const std::string& FSGUID);

 private:
  int StartHTTP();
  int StartHTTPS();
  int RegisterSelf();
  // Inside the registration's transaction; any error reads as "no".
  bool RecordExists(Transaction& tx, const std::string& table, const std::string& guid);
  AnswerPtr CallFeatureServer(TClientRequest Request, const std::string& FSGUID,
                              const std::string& URL, const std::string& WSDL,
                              const std::string& WSDL_SERVICE, const std::string& WSDL_PORT);
  PxInfoSource InfoSource() const;

  std::unique_ptr<SqliteDatabase> DB;
  std::unique_ptr<HttpListener> http_listener_;
  std::unique_ptr<HttpListener> https_listener_;
  std::unique_ptr<std::mutex> store_lock_;
};

}  // namespace px
