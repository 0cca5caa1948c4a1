// TWebModule1: the web front every listener hands its requests to. Paths below "/soap" go
// to the SOAP dispatch, paths below "/wsdl" to the WSDL documents, everything else to the
// default action.
#pragma once

#include <string_view>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>

namespace px {

// Which part of the front answers a path.
enum class TWebRoute { Soap, Wsdl, Default };
TWebRoute RouteOf(std::string_view path);

class TWebModule1 : public Poco::Net::HTTPRequestHandler {
 public:
  void handleRequest(Poco::Net::HTTPServerRequest& request,
                     Poco::Net::HTTPServerResponse& response) override;

 private:
  void DefaultHandlerAction(Poco::Net::HTTPServerRequest& request,
                            Poco::Net::HTTPServerResponse& response);
};

// The factory the listeners use: one module per request.
Poco::Net::HTTPRequestHandlerFactory::Ptr CreateWebModule();

}  // namespace px
