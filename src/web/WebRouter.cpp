#include "web/WebRouter.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <cctype>
#include <istream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "broker/Broker.h"
#include "soap/PlexaServicesImpl.h"
#include "soap/SoapDispatch.h"
#include "soap/SoapHttp.h"
#include "soap/WsdlDocuments.h"
#include "store/SqliteDatabase.h"

namespace px {

namespace {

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
    return new WebRouter;
  }
};

void SendPlain(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
               const std::string& text) {
  response.setStatusAndReason(status);
  response.setContentType("text/plain; charset=utf-8");
  response.setContentLength(static_cast<std::streamsize>(text.size()));
  response.send() << text;
}

// How much of the content decides between the two pages.
constexpr size_t kContentHead = 100;
// What is read past the head so that the connection can be kept; a longer body closes it.
constexpr size_t kDrainLimit = 1u << 20;

// The first bytes of the body; for a request without one, of the raw query string.
std::string ContentHead(Poco::Net::HTTPServerRequest& request,
                        Poco::Net::HTTPServerResponse& response) {
  std::string head(kContentHead, '\0');
  std::istream& in = request.stream();
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  if (!head.empty()) {
    char buf[8192];
    size_t drained = 0;
    while (in && drained < kDrainLimit) {
      in.read(buf, sizeof buf);
      drained += static_cast<size_t>(in.gcount());
      if (in.gcount() == 0) break;
    }
    if (in) response.setKeepAlive(false);
    return head;
  }
  std::string query = Poco::URI(request.getURI()).getRawQuery();
  if (query.size() > kContentHead) query.resize(kContentHead);
  return query;
}

std::string TrimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// Only web addresses become links; anything else (javascript: and the like) stays text.
bool IsWebAddress(const std::string& value) {
  return Poco::icompare(value.substr(0, 7), "http://") == 0 ||
         Poco::icompare(value.substr(0, 8), "https://") == 0;
}

// "/wsdl" and "/wsdl/" in any letter case: the publisher's own listing.
bool IsWSDLListing(const std::string& path) {
  return Poco::icompare(path, "/wsdl") == 0 || Poco::icompare(path, "/wsdl/") == 0;
}

}  // namespace

std::string BuildInfoPage() {
  auto* server = dynamic_cast<Broker*>(ActiveServer.load());
  if (!server || !server->IsStarted) return {};
  SqliteDatabase* db = server->Store();
  std::mutex* lock = server->Lock();
  if (!db || !lock) throw std::runtime_error("The registry store is closed");

  std::unique_ptr<SqlStatement> q = db->CreateQuery(SelfQueryText());
  db->OpenQuery(*q, *lock);

  static constexpr const char* kTitles[] = {"STRUCTURE_NAME", "FS_GUID", "FS_TYPE_GUID",
                                            "FS_TYPE_NAME", "URL"};
  std::string s =
      "<html> <head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"> "
      "<title>PX INFO PAGE</title></head>\r\n";
  s += "<body>\r\n";
  s += "<h2 align=\"center\" style=\"color:#79a0c1\"> *** STRUCTURES *** </h2>";
  s += "<table border=\"2\" cellpadding=\"0\" cellspacing=\"0\" bordercolor=\"#6a9ddc\" "
       "width=\"100%\">\r\n";
  s += "<tr>\r\n";
  for (int i = 0; i < q->FieldCount(); ++i) {
    s += "<th>";
    if (i < 5) s += kTitles[i];
    s += "</th>\r\n";
  }
  s += "</tr>\r\n";
  for (; !q->Eof(); q->Next()) {
    s += "<tr>\r\n";
    for (int i = 0; i < q->FieldCount(); ++i) {
      const FieldRef f = q->Fields(i);
      const std::string value = f.AsString();
      const std::string text = HtmlEscape(value);
      s += "<td>";
      if (f.FieldName() == "URL" && IsWebAddress(value)) {
        s += "<a href=\"" + text + "\">" + text + "</A>";
      } else {
        s += text;
      }
      s += "</td>\r\n";
    }
    s += "</tr>\r\n";
  }
  s += "</table>\r\n</body></html>";
  return s;
}

WebRoute RouteOf(std::string_view path) {
  if (StartsWithNoCase(path, "/soap")) return WebRoute::Soap;
  if (StartsWithNoCase(path, "/wsdl")) return WebRoute::Wsdl;
  return WebRoute::Default;
}

void WebRouter::handleRequest(Poco::Net::HTTPServerRequest& request,
                                Poco::Net::HTTPServerResponse& response) {
  try {
    const std::string path = Poco::URI(request.getURI()).getPath();
    switch (RouteOf(path)) {
      case WebRoute::Soap: {
        const std::string base = BaseAddressOf(request, request.secure());
        ServeSoapRequest(request, response, [&](std::string&& body, std::string_view action) {
          return DispatchSoapBody(std::move(body), action, base);
        });
        return;
      }
      case WebRoute::Wsdl: {
        if (IsWSDLListing(path)) {
          bool handled = false;
          service_pages_.WSDLListing(request, response, handled);
          return;
        }
        // The documents answer whatever the letter case of the prefix.
        const std::string documentPath = "/wsdl" + path.substr(5);
        SendSoapResponse(response,
                         AnswerWSDLRequest(documentPath, BaseAddressOf(request, request.secure())));
        return;
      }
      case WebRoute::Default:
        DefaultHandlerAction(request, response);
        return;
    }
  } catch (const std::exception& e) {
    if (!response.sent()) {
      SendPlain(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                std::string("Internal Server Error\n") + e.what() + "\n");
    }
  } catch (...) {
    if (!response.sent()) {
      SendPlain(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                "Internal Server Error\n");
    }
  }
}

void WebRouter::DefaultHandlerAction(Poco::Net::HTTPServerRequest& request,
                                       Poco::Net::HTTPServerResponse& response) {
  if (TrimBlanks(ContentHead(request, response)) == "info") {
    // Built whole before anything is sent, so a failing store still gets its 500.
    const std::string page = BuildInfoPage();
    response.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
    response.setContentType("text/html; charset=utf-8");
    response.setContentLength64(static_cast<Poco::Int64>(page.size()));
    response.send().write(page.data(), static_cast<std::streamsize>(page.size()));
    return;
  }
  bool handled = false;
  service_pages_.ServiceInfo(request, response, handled);
}

Poco::Net::HTTPRequestHandlerFactory::Ptr CreateWebModule() {
  return new Factory;
}

}  // namespace px
