/*
 * Builds the two request handlers for the listeners around one shared router, which sends
 * operations through a counting wrapper to the broker.
 */
#include "host/BrokerFrontEnd.h"

#include <memory>

#include "broker/Metrics.h"
#include "web/WebRouter.h"

namespace px {

HttpFront BrokerFrontEnd(Broker& broker) {
  WebFrontOptions options;
  // The callbacks ask the broker anew at each call and hold it by reference, so it must outlive
  // the returned front.
  options.info_rows = [&broker] { return broker.Registry()->StructureTable(); };
  options.pages = {broker.Settings().logo_link, broker.Settings().logo_image};
  options.metrics_page = [&broker] { return broker.Metrics().Render(); };
  options.healthy = [&broker] { return broker.Healthy(); };
  options.max_xml_nodes = broker.Settings().max_xml_nodes;
  // Every operation the listeners dispatch is counted on its way through.
  auto metered = std::make_shared<MeteredService>(broker, broker.Metrics());
  auto router = std::make_shared<const WebRouter>(*metered, std::move(options));
  // Both handlers keep metered beside the router built on it, so neither can outlast the service.
  return HttpFront([metered, router](HttpRequest& request) { return router->Handle(request); },
                   [metered, router](HttpRequest& request, const Offload& offload) {
                     return router->HandleOnLoop(request, offload);
                   });
}

}  // namespace px
