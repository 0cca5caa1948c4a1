/*
 * Answers requests that arrive through Poco's HTTP server. The factory makes a new TWebModule1 for
 * each request, and handleRequest routes the decoded path by its prefix to the SOAP dispatch, the
 * WSDL documents or a plain 404. The module keeps no state, and a standard exception becomes a 500
 * answer as long as nothing was sent.
 */
#include "web/WebModuleUnit1.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/URI.h>

#include "soap/SoapDispatch.h"
#include "soap/SoapHttp.h"
#include "soap/WSDLPublish.h"

namespace px {

namespace {

// Only s is lowered, so prefix must be given in lower case: "/SOAP/x" matches "/soap", but a
// prefix "/Soap" would match nothing.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  Poco::Net::HTTPRequestHandler* createRequestHandler(
      const Poco::Net::HTTPServerRequest&) override {
    // Poco's server takes ownership and deletes the handler after the request.
    return new TWebModule1;
  }
};

void SendPlain(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
               const std::string& text) {
  response.setStatusAndReason(status);
  response.setContentType("text/plain; charset=utf-8");
  // Counts bytes, and must be set before send(), which writes the header.
  response.setContentLength(static_cast<std::streamsize>(text.size()));
  response.send() << text;
}

}  // namespace

TWebRoute RouteOf(std::string_view path) {
  if (StartsWithNoCase(path, "/soap")) return TWebRoute::Soap;
  if (StartsWithNoCase(path, "/wsdl")) return TWebRoute::Wsdl;
  return TWebRoute::Default;
}

void TWebModule1::handleRequest(Poco::Net::HTTPServerRequest& request,
                                Poco::Net::HTTPServerResponse& response) {
  try {
    const std::string path = Poco::URI(request.getURI()).getPath();
    switch (RouteOf(path)) {
      case TWebRoute::Soap: {
        const std::string base = BaseAddressOf(request, request.secure());
        // The lambda borrows base, which lives only until this case returns.
        ServeSoapRequest(request, response, [&](std::string_view body, std::string_view action) {
          return DispatchSoap(body, action, base);
        });
        return;
      }
      case TWebRoute::Wsdl:
        SendSoapResponse(response,
                         AnswerWSDLRequest(path, BaseAddressOf(request, request.secure())));
        return;
      case TWebRoute::Default:
        DefaultHandlerAction(request, response);
        return;
    }
  } catch (const std::exception& e) {
    // Once the header is out the status can no longer change, so a late error is dropped.
    if (!response.sent()) {
      SendPlain(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                std::string("Internal Server Error\n") + e.what() + "\n");
    }
  }
}

void TWebModule1::DefaultHandlerAction(Poco::Net::HTTPServerRequest&,
                                       Poco::Net::HTTPServerResponse& response) {
  SendPlain(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND, "Not Found\n");
}

Poco::Net::HTTPRequestHandlerFactory::Ptr CreateWebModule() { return new Factory; }

}  // namespace px
