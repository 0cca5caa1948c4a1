// ServicePages: the service listing page at the server's root address (port types
// with their WSDL links and methods, the registered types, the WS-Inspection document and
// the link to the information page), and the WSDL publisher's own listing at "/wsdl".
#pragma once

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <string>
#include <string_view>
#include <vector>

#include "soap/WsdlDocuments.h"

namespace px {

// "&", "<", ">" and '"' written as character references; everything else unchanged.
std::string HtmlEscape(std::string_view text);

// The executable's file name without folder and extension.
std::string ModuleName();

// Base address of the links on the pages: "http://" + the request's host, with ":" + the
// local port when the port is not 80 and the host names none. Always plain http, also for
// requests that came in over HTTPS.
std::string PublishBaseAddress(const Poco::Net::HTTPServerRequest& request);

// A port type as the pages show it.
struct TPortTypeInfo {
  std::string Name;
  std::string ExtName;
  std::string Documentation;
  std::string Namespace;
  const PortTypeDesc* Desc = nullptr;  // operations and parameters
};

// A SOAP type known to the SOAP layer, for the Registered Types table.
struct TRegisteredType {
  std::string TypeName;  // native name
  std::string XMLName;
  std::string Namespace;
  std::string ClassName;  // native class; empty for anything that is not a class
  std::string Kind;       // "(tkEnumeration)" and the like; empty for classes
  int Id = 0;             // stable per type
  std::string ExtName;
};
const std::vector<TRegisteredType>& RegisteredTypes();

// Enumerates what the broker publishes: its own interface, then IWSDLPublish.
class TWSDLPublisher {
 public:
  std::vector<TPortTypeInfo> PortTypes() const;
};

class ServicePages {
 public:
  // Writes the service listing page (or, for "/inspection.wsil", the WS-Inspection
  // document) into Response and sets Handled. Query fields: intf, types.
  void ServiceInfo(Poco::Net::HTTPServerRequest& Request, Poco::Net::HTTPServerResponse& Response,
                   bool& Handled);
  // The publisher's own listing at "/wsdl": every port type with its WSDL link.
  void WSDLListing(Poco::Net::HTTPServerRequest& Request, Poco::Net::HTTPServerResponse& Response,
                   bool& Handled);

  TWSDLPublisher Pub;

 private:
  std::string InspectionDocument(const std::string& base) const;
  std::string PortTypesSection(const std::vector<TPortTypeInfo>& ports, std::string_view intf,
                               const std::string& base, const std::string& module,
                               bool ownPage) const;
  std::string TypesSection() const;
};

}  // namespace px
