// A SOAP client of the broker's own interface, for tools and tests: the five operations of
// OrvexPlexaWS over HTTP or HTTPS.
#pragma once

#include <Poco/Net/Context.h>

#include <memory>
#include <string>

#include "soap/Contract.h"
#include "soap/SoapClient.h"

namespace px {

class TOrvexPlexaWSClient final : public OrvexPlexaWS {
 public:
  // endpoint: e.g. "http://127.0.0.1:7007/soap/OrvexPlexaWS". timeoutMs bounds connect,
  // send and each receive. caFile: a PEM file to trust for HTTPS (the broker's ca.cer);
  // empty: the system's CA store. insecure: accept any server certificate (trying things out).
  explicit TOrvexPlexaWSClient(std::string endpoint, int timeoutMs = 30000,
                               const std::string& caFile = "", bool insecure = false);

  // Failures raise SoapFault / SoapTransportError / SoapReadError.
  AnswerPtr SetFSAvailableStructures(const TFeatureServer& Value) override;
  AnswerPtr RemoveFS(const std::string& FSInstanceGUID) override;
  AnswerPtr GetStructuresList() override;
  AnswerPtr SetClientRequest(const TClientRequest& Value) override;
  int GetCertificate(std::string& RootCert, std::string& CertFile) override;

  const std::string& Endpoint() const { return endpoint_; }

 private:
  template <typename Fill>
  AnswerPtr CallForAnswer(const char* operation, Fill fill);

  std::string endpoint_;
  Timeouts timeouts_;
  std::unique_ptr<SoapHttpClient> http_;
};

}  // namespace px
