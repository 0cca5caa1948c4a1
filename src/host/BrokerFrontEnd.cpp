#include "host/BrokerFrontEnd.h"

#include <memory>

#include "web/WebRouter.h"

namespace px {

HttpHandler BrokerFrontEnd(Broker& broker) {
  WebFrontOptions options;
  options.info_rows = [&broker] { return broker.Registry()->StructureTable(); };
  options.pages = {broker.Settings().logo_link, broker.Settings().logo_image};
  options.max_xml_nodes = broker.Settings().max_xml_nodes;
  auto router = std::make_shared<const WebRouter>(broker, std::move(options));
  return [router](HttpRequest& request) { return router->Handle(request); };
}

}  // namespace px
