// ServicePages: the service listing page at the server's root address (port types
// with their WSDL links and methods, the registered types, the WS-Inspection document and
// the link to the information page), and the WSDL publisher's own listing at "/wsdl".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/HttpMessage.h"
#include "soap/WsdlDocuments.h"

namespace px {

// "&", "<", ">" and '"' written as character references; everything else unchanged.
std::string HtmlEscape(std::string_view text);

// The executable's file name without folder and extension.
std::string ModuleName();

// A port type as the pages show it.
struct PortTypeInfo {
  std::string Name;
  std::string ExtName;
  std::string Documentation;
  std::string Namespace;
  const PortTypeDesc* Desc = nullptr;  // operations and parameters
};

// A SOAP type known to the SOAP layer, for the Registered Types table.
struct RegisteredType {
  std::string TypeName;  // native name
  std::string XMLName;
  std::string Namespace;
  std::string ClassName;  // native class; empty for anything that is not a class
  std::string Kind;       // "(tkEnumeration)" and the like; empty for classes
  int Id = 0;             // stable per type
  std::string ExtName;
};
const std::vector<RegisteredType>& RegisteredTypes();

// Enumerates what the broker publishes: its own interface, then IWSDLPublish.
class WsdlPublisher {
 public:
  std::vector<PortTypeInfo> PortTypes() const;
};

// The logo cell of the listing page: image and link addresses (empty: no logo).
struct ServicePageOptions {
  std::string logo_link;
  std::string logo_image;
};

class ServicePages {
 public:
  explicit ServicePages(ServicePageOptions options = {}) : options_(std::move(options)) {}

  // The service listing page, or for "/inspection.wsil" the WS-Inspection document.
  // Query fields: intf, types.
  HttpResponse ServiceInfo(const HttpRequest& request) const;
  // The publisher's own listing at "/wsdl": every port type with its WSDL link.
  HttpResponse WsdlListing(const HttpRequest& request) const;

 private:
  std::string LogoCell() const;
  std::string InspectionDocument(const std::string& base) const;
  std::string PortTypesSection(const std::vector<PortTypeInfo>& ports, std::string_view intf,
                               const std::string& base, const std::string& module,
                               bool ownPage) const;
  std::string TypesSection() const;

  ServicePageOptions options_;
  WsdlPublisher publisher_;
};

}  // namespace px
