// The SOAP client for one feature server's IStructuresInfo, by fixed URL or by WSDL address
// with service and port, called from a coroutine on an event loop. By URL it is called
// RPC/encoded; by WSDL in the style the WSDL's binding declares (RPC/encoded, or
// document/literal wrapped as our own literal description has it).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "soap/Contract.h"
#include "soap/SoapClient.h"

namespace px {

// Calls Structures over HTTP or HTTPS through http, which must outlive the client. Every
// failure is an exception: SoapFault for a fault answer, SoapTimeoutError /
// SoapTransportError for transport trouble and HTTP error statuses, SoapReadError for an
// answer (or WSDL) that cannot be read; LoopWorkStopped when the call is cancelled.
class StructuresInfoClient final {
 public:
  // Time-outs in milliseconds; a value <= 0 keeps the transport's default (30 s to connect,
  // 60 s to send or receive).
  StructuresInfoClient(SoapHttpClient& http, std::string URL, std::string WSDL, std::string Service,
                       std::string Port, int ConnectTimeout, int ReceiveTimeout, int SendTimeout);

  Awaitable<AnswerPtr> Structures(const TClientRequest& ClientRequest);
  // The same with the request's PXInfo sent as PXInfo (which must stay as it is until the call
  // ends) instead of its own: the broker stamps what it forwards without copying it.
  Awaitable<AnswerPtr> Structures(const TClientRequest& ClientRequest, std::string_view PXInfo);

  // The fixed URL, or soap:address@location of Service/Port in the WSDL document.
  Awaitable<std::string> Endpoint();
  // Where and how Structures is called: the fixed URL RPC/encoded, or what the WSDL says.
  Awaitable<WsdlEndpoint> Target();

  // Whose contract the request follows (pxdesk sends TClientRequest without FSGUID).
  void SetEdition(ContractEdition edition) { edition_ = edition; }

  const std::string& URL() const { return url_; }
  const CallTimeouts& Timeouts() const { return timeouts_; }

 private:
  Awaitable<AnswerPtr> Call(const TClientRequest& ClientRequest,
                            std::optional<std::string_view> PXInfo);
  std::string RequestBody(const TClientRequest& ClientRequest,
                          std::optional<std::string_view> PXInfo, const WsdlEndpoint& target) const;

  SoapHttpClient& http_;
  std::string url_, wsdl_, service_, port_;
  CallTimeouts timeouts_;
  ContractEdition edition_ = ContractEdition::kBroker;
};

// None when URL is empty and the WSDL triple is incomplete. A non-empty URL wins: the WSDL
// triple is then ignored.
std::optional<StructuresInfoClient> MakeStructuresInfoClient(
    SoapHttpClient& http, const std::string& URL, const std::string& WSDL,
    const std::string& Service, const std::string& Port, int ConnectTimeout, int ReceiveTimeout,
    int SendTimeout, ContractEdition edition = ContractEdition::kBroker);

}  // namespace px
