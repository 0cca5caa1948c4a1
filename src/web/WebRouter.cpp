#include "web/WebRouter.h"

#include "soap/SoapDispatch.h"
#include "soap/SoapErrors.h"
#include "soap/WsdlDocuments.h"
#include "util/Text.h"
#include "web/InfoPage.h"

namespace px {

namespace {

// How much of the content decides between the two pages.
constexpr size_t kContentHead = 100;

// The first bytes of the body; for a request without one, of the raw query string.
std::string_view ContentHead(const HttpRequest& request) {
  std::string_view head = request.body.empty() ? request.query : request.body;
  return head.substr(0, kContentHead);
}

// "/wsdl" and "/wsdl/" in any letter case: the publisher's own listing.
bool IsWsdlListing(std::string_view path) {
  return EqualsNoCaseAscii(path, "/wsdl") || EqualsNoCaseAscii(path, "/wsdl/");
}

HttpResponse FromSoap(SoapResponse r) {
  return {r.Status, std::move(r.ContentType), std::move(r.Body)};
}

}  // namespace

WebRoute RouteOf(std::string_view path) {
  if (StartsWithNoCaseAscii(path, "/soap")) return WebRoute::Soap;
  if (StartsWithNoCaseAscii(path, "/wsdl")) return WebRoute::Wsdl;
  return WebRoute::Default;
}

WebRouter::WebRouter(OrvexPlexaWS& service, WebFrontOptions options)
    : service_(service), options_(std::move(options)), pages_(options_.pages) {}

HttpResponse WebRouter::Handle(HttpRequest& request) const {
  try {
    if (options_.metrics_page && request.path == "/metrics") {
      return {200, "text/plain; version=0.0.4; charset=utf-8", options_.metrics_page()};
    }
    if (options_.healthy && request.path == "/healthz") {
      return options_.healthy() ? HttpResponse{200, "text/plain; charset=utf-8", "ok\n"}
                                : HttpResponse{503, "text/plain; charset=utf-8", "unavailable\n"};
    }
    switch (RouteOf(request.path)) {
      case WebRoute::Soap:
        if (request.body_too_large) return FromSoap(RequestTooLargeResponse(request.body_limit));
        return FromSoap(DispatchSoap(service_, std::move(request.body), BaseAddress(request),
                                     options_.edition,
                                     SoapCallContext{request.peer_host, options_.max_xml_nodes}));
      case WebRoute::Wsdl: {
        if (IsWsdlListing(request.path)) return pages_.WsdlListing(request);
        // The documents answer whatever the letter case of the prefix.
        const std::string document_path = "/wsdl" + request.path.substr(5);
        return FromSoap(AnswerWSDLRequest(document_path, BaseAddress(request), options_.edition));
      }
      case WebRoute::Default:
        return DefaultAction(request);
    }
  } catch (const ServiceUnavailableError& e) {
    return {503, "text/plain; charset=utf-8", std::string(e.what()) + "\n"};
  } catch (const std::exception& e) {
    return {500, "text/plain; charset=utf-8",
            std::string("Internal Server Error\n") + e.what() + "\n"};
  }
  return {500, "text/plain; charset=utf-8", "Internal Server Error\n"};
}

Awaitable<std::optional<HttpResponse>> WebRouter::HandleOnLoop(HttpRequest& request,
                                                               const Offload& offload) const {
  if (RouteOf(request.path) != WebRoute::Soap || request.body_too_large) co_return std::nullopt;
  std::string base;
  try {
    base = BaseAddress(request);
  } catch (const std::exception&) {
    co_return std::nullopt;  // Handle answers it
  }
  std::string body = std::move(request.body);
  SoapCallContext context{request.peer_host, options_.max_xml_nodes};
  SoapResponse answer = co_await DispatchSoapOnLoop(service_, std::move(body), std::move(base),
                                                    options_.edition, std::move(context), offload);
  co_return FromSoap(std::move(answer));
}

HttpResponse WebRouter::DefaultAction(const HttpRequest& request) const {
  if (options_.info_rows && Trim(ContentHead(request)) == "info") {
    // Built whole before anything is sent, so a failing registry still gets its 500.
    return {200, "text/html; charset=utf-8", BuildInfoPage(options_.info_rows())};
  }
  if (!options_.custom_listing) return pages_.WsdlListing(request);
  return pages_.ServiceInfo(request);
}

}  // namespace px
