// The SOAP client for one feature server's IStructuresInfo, by fixed URL or by WSDL address
// with service and port.
#pragma once

#include <Poco/Timespan.h>

#include <memory>
#include <string>

#include "soap/Contract.h"
#include "soap/SoapClient.h"

namespace px {

// Calls Structures over HTTP or HTTPS through http, which must outlive the client. Every
// failure is an exception: SoapFault for a fault answer, SoapTimeoutError /
// SoapTransportError for transport trouble and HTTP error statuses, SoapReadError for an
// answer (or WSDL) that cannot be read.
class StructuresInfoClient final : public IStructuresInfo {
 public:
  // Time-outs in milliseconds; a value <= 0 keeps the transport's default.
  StructuresInfoClient(SoapHttpClient& http, std::string URL, std::string WSDL, std::string Service,
                       std::string Port, int ConnectTimeout, int ReceiveTimeout, int SendTimeout);

  AnswerPtr Structures(const TClientRequest& ClientRequest) override;

  // True when Structures can be called on an event loop: a fixed plain http:// URL (a WSDL
  // address is resolved, and https is spoken, by the blocking client only).
  bool RunsOnLoop() const { return !url_.empty() && SoapHttpClient::RunsOnLoop(url_); }
  // Structures from a coroutine on an event loop; only when RunsOnLoop.
  Awaitable<AnswerPtr> StructuresOnLoop(const TClientRequest& ClientRequest);

  // The fixed URL, or soap:address@location of Service/Port in the WSDL document.
  std::string Endpoint() const;

  // Whose contract the request follows (pxdesk sends TClientRequest without FSGUID).
  void SetEdition(ContractEdition edition) { edition_ = edition; }

  const std::string& URL() const { return url_; }
  Poco::Timespan ConnectTimeout() const { return connect_; }
  Poco::Timespan ReceiveTimeout() const { return receive_; }
  Poco::Timespan SendTimeout() const { return send_; }

 private:
  std::string RequestBody(const TClientRequest& ClientRequest) const;
  Timeouts CallTimeouts() const { return {connect_, receive_, send_}; }

  SoapHttpClient& http_;
  std::string url_, wsdl_, service_, port_;
  Poco::Timespan connect_, receive_, send_;
  ContractEdition edition_ = ContractEdition::kBroker;
};

// Null when URL is empty and the WSDL triple is incomplete. A non-empty URL wins: the WSDL
// triple is then ignored.
std::unique_ptr<StructuresInfoClient> CreateStructuresInfoClient(
    SoapHttpClient& http, const std::string& URL, const std::string& WSDL,
    const std::string& Service, const std::string& Port, int ConnectTimeout, int ReceiveTimeout,
    int SendTimeout, ContractEdition edition = ContractEdition::kBroker);

}  // namespace px
