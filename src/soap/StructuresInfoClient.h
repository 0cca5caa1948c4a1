// The SOAP client for one feature server's IStructuresInfo, by fixed URL or by WSDL address
// with service and port.
#pragma once

#include <Poco/Net/Context.h>
#include <Poco/Timespan.h>

#include <memory>
#include <string>
#include <string_view>

#include "soap/Contract.h"
#include "soap/SoapErrors.h"

namespace px {

class SoapMessage;

struct Timeouts {
  Poco::Timespan Connect, Receive, Send;
};

struct HttpReply {
  int Status = 0;
  std::string Reason;
  std::string Body;
};

// One HTTP exchange over the shared keep-alive connections: a POST with a SOAP action, or a
// GET when method says so. tlsContext null: SoapClientTLSContext(). Every transport failure
// is a SoapTransportError (SoapTimeoutError for a time-out).
HttpReply SoapHttpExchange(const std::string& url, const std::string& method,
                           std::string_view body, std::string_view soapAction,
                           const Timeouts& t, Poco::Net::Context::Ptr tlsContext = nullptr);

// Posts a request envelope and reads the answer: the parsed response, or SoapFault for a
// fault answer, SoapTransportError / SoapReadError as above.
std::unique_ptr<SoapMessage> SoapCall(const std::string& endpoint, std::string_view body,
                                      std::string_view soapAction, const Timeouts& t,
                                      Poco::Net::Context::Ptr tlsContext = nullptr);

// Calls Structures over HTTP or HTTPS. Every failure is an exception: SoapFault for a fault
// answer, SoapTimeoutError / SoapTransportError for transport trouble and HTTP error statuses,
// SoapReadError for an answer (or WSDL) that cannot be read.
class StructuresInfoClient final : public IStructuresInfo {
 public:
  // Time-outs in milliseconds; a value <= 0 keeps the transport's default.
  StructuresInfoClient(std::string URL, std::string WSDL, std::string Service, std::string Port,
                        int ConnectTimeout, int ReceiveTimeout, int SendTimeout);

  AnswerPtr Structures(const TClientRequest& ClientRequest) override;

  // The fixed URL, or soap:address@location of Service/Port in the WSDL document (fetched,
  // then kept for a few seconds so that busy feature servers are not asked on every call).
  std::string Endpoint() const;

  const std::string& URL() const { return url_; }
  Poco::Timespan ConnectTimeout() const { return connect_; }
  Poco::Timespan ReceiveTimeout() const { return receive_; }
  Poco::Timespan SendTimeout() const { return send_; }

 private:
  std::string url_, wsdl_, service_, port_;
  Poco::Timespan connect_, receive_, send_;
};

// Null when URL is empty and the WSDL triple is incomplete. A non-empty URL wins: the WSDL
// triple is then ignored.
std::unique_ptr<IStructuresInfo> CreateStructuresInfoClient(
    const std::string& URL, const std::string& WSDL, const std::string& Service,
    const std::string& Port, int ConnectTimeout, int ReceiveTimeout, int SendTimeout);

// The TLS context of HTTPS calls (and WSDL fetches). Default: a client context that verifies
// the peer against the system's CA store (Poco's relaxed mode: the chain is checked; the host
// name is not checked for loopback addresses). Set it once at start, e.g. to trust the
// feature servers' own CA.
void SetSoapClientTLSContext(Poco::Net::Context::Ptr context);
Poco::Net::Context::Ptr SoapClientTLSContext();

// Forgets resolved WSDL endpoints and idle connections.
void ResetSoapClientCaches();

}  // namespace px
