// WebRouter: the web front every listener hands its requests to (the web module). Paths
// below "/soap" go to the SOAP dispatch of the service it was given, paths below "/wsdl" to
// the WSDL documents, "/metrics" and "/healthz" to the operator's pages when they are given,
// everything else to the default action: the information page for a
// request whose content is "info", the service listing page for any other. It serves GET,
// HEAD and POST; OPTIONS is answered with the methods it takes, other methods are refused.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "datapacket/DataSet.h"
#include "net/HttpMessage.h"
#include "soap/Contract.h"
#include "util/LoopWork.h"
#include "web/ServicePages.h"

namespace px {

// Which part of the front answers a path.
enum class WebRoute { Soap, Wsdl, Default };
WebRoute RouteOf(std::string_view path);

struct WebFrontOptions {
  // The rows of the information page, read when a page is asked for (may raise
  // ServiceUnavailableError while the service is stopped). Empty: no information page.
  std::function<DataSet()> info_rows;
  ServicePageOptions pages;
  // False: the default action answers with the publisher's plain listing of the published
  // interfaces instead of the service listing page (pxdesk has no page of its own).
  bool custom_listing = true;
  // Whose contract the WSDL documents describe.
  ContractEdition edition = ContractEdition::kBroker;
  // "/metrics": the page in the Prometheus text format. Empty: no such page.
  std::function<std::string()> metrics_page;
  // "/healthz": 200 while this answers true, 503 otherwise. Empty: no such page.
  std::function<bool()> healthy;
  // Items of markup a SOAP request may hold before it is parsed.
  std::size_t max_xml_nodes = 1000000;
};

class WebRouter {
 public:
  // service must outlive the router.
  WebRouter(OrvexPlexaWS& service, WebFrontOptions options);

  // The listener's handler. SOAP calls are read and made on the loop (see DispatchSoap);
  // pages, documents, metrics and health, which may read files or the registry, are built on
  // a worker. Never throws: a failing page answers 500, a stopped service 503.
  Awaitable<HttpResponse> Handle(HttpRequest& request, const Offload& offload) const;

  // As the listener's handler of this router.
  static HttpHandler Handler(std::shared_ptr<const WebRouter> router);

 private:
  // Everything but SOAP; may block.
  HttpResponse Page(HttpRequest& request) const;
  HttpResponse DefaultAction(const HttpRequest& request) const;

  OrvexPlexaWS& service_;
  WebFrontOptions options_;
  ServicePages pages_;
};

}  // namespace px
