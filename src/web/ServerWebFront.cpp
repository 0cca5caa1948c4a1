#include "web/ServerWebFront.h"

#include <memory>

#include "broker/Metrics.h"
#include "web/WebRouter.h"

namespace px {

HttpHandler ServerWebFront(Broker& server, bool custom_pages) {
  WebFrontOptions options;
  if (custom_pages) {
    options.info_rows = [&server] { return server.Registry()->StructureTable(); };
    options.pages = {server.Settings().logo_link, server.Settings().logo_image};
  }
  options.custom_listing = custom_pages;
  options.edition = server.Policy().edition;
  options.metrics_page = [&server] { return server.Metrics().Render(); };
  options.healthy = [&server] { return server.Healthy(); };
  options.max_xml_nodes = server.Settings().max_xml_nodes;
  // Every operation the listeners dispatch is counted on its way through. The router keeps
  // the counting wrapper alive as long as the handler lives.
  auto metered = std::make_shared<MeteredService>(server, server.Metrics());
  auto router = std::make_shared<const WebRouter>(*metered, std::move(options));
  HttpHandler handler = WebRouter::Handler(router);
  return [metered, handler = std::move(handler)](HttpRequest& request, const Offload& offload) {
    return handler(request, offload);
  };
}

}  // namespace px
