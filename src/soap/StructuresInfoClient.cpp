#include "soap/StructuresInfoClient.h"

#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"

namespace px {

namespace {

std::chrono::milliseconds OrDefault(int ms, std::chrono::milliseconds fallback) {
  return ms > 0 ? std::chrono::milliseconds(ms) : fallback;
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
  const CallTimeouts defaults;
  timeouts_.connect = OrDefault(ConnectTimeout, defaults.connect);
  timeouts_.receive = OrDefault(ReceiveTimeout, defaults.receive);
  timeouts_.send = OrDefault(SendTimeout, defaults.send);
}

Awaitable<std::string> StructuresInfoClient::Endpoint() {
  if (!url_.empty()) co_return url_;
  co_return co_await http_.ResolveWsdl(wsdl_, service_, port_, timeouts_);
}

std::string StructuresInfoClient::RequestBody(const TClientRequest& ClientRequest) const {
  SoapMessageWriter writer("Structures", kStructuresInfoNamespace, SoapStyle::Encoded, edition_);
  writer.AddRecordByReference("ClientRequest", &ClientRequest);
  return writer.Finish();
}

Awaitable<AnswerPtr> StructuresInfoClient::Structures(const TClientRequest& ClientRequest) {
  // Only the finished envelope stays alive while the feature server works.
  const std::string body = RequestBody(ClientRequest);
  // A fixed URL needs no resolving (nor a copy).
  std::string resolved;
  if (url_.empty()) resolved = co_await http_.ResolveWsdl(wsdl_, service_, port_, timeouts_);
  const std::string& endpoint = url_.empty() ? resolved : url_;
  auto msg = co_await http_.Call(endpoint, body, kStructuresAction, timeouts_);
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
