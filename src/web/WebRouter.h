// WebRouter: the web front every listener hands its requests to. Paths below "/soap" go
// to the SOAP dispatch, paths below "/wsdl" to the WSDL documents, everything else to the
// default action: the information page for a request whose content is "info", the service
// listing page for any other.
#pragma once

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>

#include <string>
#include <string_view>

#include "web/ServicePages.h"

namespace px {

// Which part of the front answers a path.
enum class WebRoute { Soap, Wsdl, Default };
WebRoute RouteOf(std::string_view path);

// The information page: every registered structure with its feature server, from the
// registry join. Empty while no server has completed a start; raises when the store fails.
std::string BuildInfoPage();

class WebRouter : public Poco::Net::HTTPRequestHandler {
 public:
  void handleRequest(Poco::Net::HTTPServerRequest& request,
                     Poco::Net::HTTPServerResponse& response) override;

 private:
  void DefaultHandlerAction(Poco::Net::HTTPServerRequest& request,
                            Poco::Net::HTTPServerResponse& response);

  ServicePages service_pages_;
};

// The factory the listeners use: one module per request.
Poco::Net::HTTPRequestHandlerFactory::Ptr CreateWebModule();

}  // namespace px
