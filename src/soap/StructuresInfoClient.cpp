#include "soap/StructuresInfoClient.h"

#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"

namespace px {

namespace {

// The transport's defaults (Poco's own: 30 s to connect, 60 s to send or receive).
const Poco::Timespan kDefaultConnectTimeout(30, 0);
const Poco::Timespan kDefaultIoTimeout(60, 0);

Poco::Timespan FromMs(int ms, Poco::Timespan fallback) {
  return ms > 0 ? Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(ms) * 1000) : fallback;
}

}  // namespace

StructuresInfoClient::StructuresInfoClient(SoapHttpClient& http, std::string URL, std::string WSDL,
                                           std::string Service, std::string Port,
                                           int ConnectTimeout, int ReceiveTimeout, int SendTimeout)
    : http_(http),
      url_(std::move(URL)),
      wsdl_(std::move(WSDL)),
      service_(std::move(Service)),
      port_(std::move(Port)) {
  connect_ = FromMs(ConnectTimeout, kDefaultConnectTimeout);
  receive_ = FromMs(ReceiveTimeout, kDefaultIoTimeout);
  send_ = FromMs(SendTimeout, kDefaultIoTimeout);
}

std::string StructuresInfoClient::Endpoint() const {
  if (!url_.empty()) return url_;
  return http_.ResolveWsdl(wsdl_, service_, port_, {connect_, receive_, send_});
}

std::string StructuresInfoClient::RequestBody(const TClientRequest& ClientRequest) const {
  SoapMessageWriter writer("Structures", kStructuresInfoNamespace, SoapStyle::Encoded, edition_);
  writer.AddRecord("ClientRequest", &ClientRequest);
  return writer.Finish();
}

AnswerPtr StructuresInfoClient::Structures(const TClientRequest& ClientRequest) {
  // Only the finished envelope stays alive while the feature server works.
  const std::string body = RequestBody(ClientRequest);
  auto msg = http_.Call(Endpoint(), body, kStructuresAction, CallTimeouts());
  return msg->ReadRecord<TServerAnswer>(msg->Result());
}

Awaitable<AnswerPtr> StructuresInfoClient::StructuresOnLoop(const TClientRequest& ClientRequest) {
  const std::string body = RequestBody(ClientRequest);
  const Timeouts timeouts = CallTimeouts();
  auto msg = co_await http_.CallOnLoop(url_, body, kStructuresAction, timeouts);
  co_return msg->ReadRecord<TServerAnswer>(msg->Result());
}

std::unique_ptr<StructuresInfoClient> CreateStructuresInfoClient(
    SoapHttpClient& http, const std::string& URL, const std::string& WSDL,
    const std::string& Service, const std::string& Port, int ConnectTimeout, int ReceiveTimeout,
    int SendTimeout, ContractEdition edition) {
  if (URL.empty() && (WSDL.empty() || Service.empty() || Port.empty())) return nullptr;
  auto client =
      std::make_unique<StructuresInfoClient>(http, URL, URL.empty() ? WSDL : std::string(), Service,
                                             Port, ConnectTimeout, ReceiveTimeout, SendTimeout);
  client->SetEdition(edition);
  return client;
}

}  // namespace px
