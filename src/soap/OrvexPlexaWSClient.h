// A SOAP client of the broker's own interface, for tools and tests: the five operations of
// OrvexPlexaWS over HTTP or HTTPS, each call made to its end before it returns (on a loop of
// the client's own, which also keeps its connection between calls).
#pragma once

#include <memory>
#include <string>

#include "soap/Contract.h"
#include "soap/SoapClient.h"

namespace px {

class OrvexPlexaWSClient final {
 public:
  // endpoint: e.g. "http://127.0.0.1:7007/soap/OrvexPlexaWS". timeoutMs bounds connect,
  // send and receive. caFile: a PEM file to trust for HTTPS (the broker's ca.cer) besides
  // the system's CA store. insecure: accept any server certificate (trying things out).
  // Throws std::runtime_error when the CA file cannot be used.
  explicit OrvexPlexaWSClient(std::string endpoint, int timeoutMs = 30000,
                              const std::string& caFile = "", bool insecure = false);
  ~OrvexPlexaWSClient();

  // Failures raise SoapFault / SoapTransportError / SoapReadError.
  AnswerPtr SetFSAvailableStructures(const TFeatureServer& Value);
  AnswerPtr RemoveFS(const std::string& FSInstanceGUID);
  AnswerPtr GetStructuresList();
  AnswerPtr SetClientRequest(const TClientRequest& Value);
  // 0 success, 1 failure; RootCert and CertFile are in-out.
  int GetCertificate(std::string& RootCert, std::string& CertFile);

  const std::string& Endpoint() const { return endpoint_; }

 private:
  AnswerPtr CallForAnswer(const char* operation, std::string body);

  std::string endpoint_;
  CallTimeouts timeouts_;
  std::unique_ptr<SoapHttpClient> http_;
  std::unique_ptr<BlockingLoop> loop_;
};

}  // namespace px
