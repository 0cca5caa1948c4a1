/*
 * Calls the Structures operation of one feature server and returns the answer record. A call first
 * settles its target, either the fixed URL or an endpoint resolved from the WSDL, then builds the
 * whole envelope from it, posts it and reads the reply. The URL and WSDL settings, time-outs and
 * edition are shared by all calls; the edition has to be set before a call for its request to
 * follow it. The factory at the end refuses settings that name no target.
 */
#include "soap/StructuresInfoClient.h"

#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"
#include "soap/WsdlDocuments.h"

namespace px {

namespace {

std::chrono::milliseconds OrDefault(int ms, std::chrono::milliseconds fallback) {
  // Zero and negative settings count as not set: 1500 gives 1500 ms, while 0 or -1 gives the
  // fallback.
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

Awaitable<WsdlEndpoint> StructuresInfoClient::Target() {
  // With a fixed URL no WSDL is fetched; everything but the location keeps its default, which
  // RequestBody fills with our own names.
  if (!url_.empty()) {
    WsdlEndpoint fixed;
    fixed.location = url_;
    co_return fixed;
  }
  co_return co_await http_.ResolveWsdl(wsdl_, service_, port_, "Structures", timeouts_);
}

Awaitable<std::string> StructuresInfoClient::Endpoint() {
  co_return (co_await Target()).location;
}

std::string StructuresInfoClient::RequestBody(const TClientRequest& ClientRequest,
                                              std::optional<std::string_view> PXInfo,
                                              const WsdlEndpoint& target) const {
  // Names the WSDL leaves out are those of our own descriptions of either style.
  const bool literal = target.style == SoapStyle::Literal;
  const std::string_view name =
      target.element_name.empty() ? std::string_view("Structures") : target.element_name;
  // Declared outside the condition because ns may view it, so it has to live until the message is
  // finished.
  std::string literal_ns;
  if (literal && target.element_namespace.empty())
    literal_ns = LiteralNamespace(kStructuresInfoNamespace);
  const std::string_view ns = !target.element_namespace.empty() ? target.element_namespace
                              : literal                         ? std::string_view(literal_ns)
                                        : std::string_view(kStructuresInfoNamespace);
  SoapMessageWriter writer(name, ns, target.style, edition_);
  // An empty PXInfo still replaces the record's own; only nullopt leaves that one in place.
  if (PXInfo) {
    writer.AddRecordByReference("ClientRequest", &ClientRequest, *PXInfo);
  } else {
    writer.AddRecordByReference("ClientRequest", &ClientRequest);
  }
  // The record and PXInfo are read here, not when they were added, so both must still be unchanged
  // at this point.
  return writer.Finish();
}

Awaitable<AnswerPtr> StructuresInfoClient::Structures(const TClientRequest& ClientRequest) {
  return Call(ClientRequest, std::nullopt);
}

Awaitable<AnswerPtr> StructuresInfoClient::Structures(const TClientRequest& ClientRequest,
                                                      std::string_view PXInfo) {
  return Call(ClientRequest, PXInfo);
}

Awaitable<AnswerPtr> StructuresInfoClient::Call(const TClientRequest& ClientRequest,
                                                std::optional<std::string_view> PXInfo) {
  // Only the finished envelope stays alive while the feature server works.
  if (!url_.empty()) {
    // A fixed URL is called RPC/encoded under our own names; it needs no resolving, nor a copy.
    const std::string body = RequestBody(ClientRequest, PXInfo, WsdlEndpoint{});
    HttpReply reply = co_await http_.Exchange(url_, "POST", body, kStructuresAction, timeouts_);
    co_return SoapAnswerRecordOf(std::move(reply), url_);
  }
  // Kept in the coroutine until the exchange ends, since the location and perhaps the action are
  // read from it.
  const WsdlEndpoint target = co_await Target();
  const std::string body = RequestBody(ClientRequest, PXInfo, target);
  // Only an absent action falls back to ours; one the WSDL gives as empty is sent empty.
  const std::string_view action = target.soap_action ? *target.soap_action : kStructuresAction;
  HttpReply reply = co_await http_.Exchange(target.location, "POST", body, action, timeouts_);
  co_return SoapAnswerRecordOf(std::move(reply), target.location);
}

std::optional<StructuresInfoClient> MakeStructuresInfoClient(
    SoapHttpClient& http, const std::string& URL, const std::string& WSDL,
    const std::string& Service, const std::string& Port, int ConnectTimeout, int ReceiveTimeout,
    int SendTimeout, ContractEdition edition) {
  // Without a URL all three WSDL values are needed: a WSDL and Service with an empty Port give
  // nullopt.
  if (URL.empty() && (WSDL.empty() || Service.empty() || Port.empty())) return std::nullopt;
  std::optional<StructuresInfoClient> client(std::in_place, http, URL,
                                             URL.empty() ? WSDL : std::string(), Service, Port,
                                             ConnectTimeout, ReceiveTimeout, SendTimeout);
  client->SetEdition(edition);
  return client;
}

}  // namespace px
