// Shared set-up for the server object's tests: a temporary folder with an INI file, a log,
// pre-made certificates, and SOAP calls over loopback.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ServerCalls.h"
#include "TestSupport.h"
#include "broker/Broker.h"
#include "host/BrokerHost.h"
#include "soap/OrvexPlexaWSClient.h"

namespace px::test {

// Certificates made once per test program with the real openssl tool.
const std::filesystem::path& SharedCertificates();
void CopyCertificates(const std::filesystem::path& to, bool withKey = true);

// pxserver's server object as a test holds it: made from an INI file as the program makes
// it, logging to a log of the test's own; its operations called as a client in the process
// would call them (see Calls), everything else through ->.
class TestBroker {
 public:
  // config_file: read before ini_file and never written; empty: none.
  explicit TestBroker(const std::string& ini_file, const std::string& config_file = "");
  // The server stops (and its log closes) when the test's object goes.
  Broker* operator->() { return broker_.get(); }
  Broker& Object() { return *broker_; }
  bool Made() const { return broker_ != nullptr; }
  // Why the object could not be made, as MakeBroker gave the causes.
  const std::vector<std::string>& Problems() const { return problems_; }

  AnswerPtr SetFSAvailableStructures(const TFeatureServer& v) {
    return calls_->SetFSAvailableStructures(v);
  }
  AnswerPtr RemoveFS(const std::string& instance) { return calls_->RemoveFS(instance); }
  AnswerPtr GetStructuresList() { return calls_->GetStructuresList(); }
  AnswerPtr SetClientRequest(const TClientRequest& v) { return calls_->SetClientRequest(v); }
  int GetCertificate(std::string& root, std::string& cert) {
    return calls_->GetCertificate(root, cert);
  }
  // What tests ask of the object itself, forwarded.
  int StartService() { return broker_->StartService(); }
  int StopService() { return broker_->StopService(); }
  bool IsStarted() const { return broker_->IsStarted(); }
  const ServerSettings& Settings() const { return broker_->Settings(); }
  int HttpPort() const { return broker_->HttpPort(); }
  int HttpsPort() const { return broker_->HttpsPort(); }
  int RunningCalls(const std::string& url) const { return broker_->RunningCalls(url); }
  std::size_t WaitingCalls(const std::string& url) const { return broker_->WaitingCalls(url); }
  BrokerMetrics& Metrics() { return broker_->Metrics(); }
  bool Healthy() const { return broker_->Healthy(); }
  std::shared_ptr<FeatureServerRegistry> Registry() const { return broker_->Registry(); }
  void SetFullLog(bool on) { broker_->SetFullLog(on); }
  void SetCompression(TCompression c) { broker_->SetCompression(c); }
  void SetHttpsPort(int port) { broker_->SetHttpsPort(port); }

  TestLog log;

 private:
  std::vector<std::string> problems_;
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<Calls> calls_;
};

std::string WriteIni(const std::filesystem::path& dir, const std::string& text);

// Request fields encoded with c.
TFeatureServer Registration(TCompression c, const std::string& instance, const std::string& type,
                            const std::string& url, const std::string& structures,
                            const std::string& typeName = "Type");
TClientRequest Request(TCompression c, const std::string& structure,
                       const std::string& payload = "<DATA/>", const std::string& fsguid = "");
std::string StructuresXml(std::initializer_list<std::string> names);

// The RESULT code of an answer document, -1 when it is not a RESULT document.
int ResultCode(const TServerAnswer& answer);
std::string Decoded(const std::string& field, TCompression c);

}  // namespace px::test
