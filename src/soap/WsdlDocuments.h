// WSDL 1.1 documents of our port types and the listing interface IWSDLPublish, which
// answers over SOAP through the same dispatch as OrvexPlexaWS.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"

namespace px {

inline constexpr std::string_view kWSDLPublishNamespace = "urn:WSDLPub-IWSDLPublish";
// XML type of the string lists IWSDLPublish answers with (in kTypesNamespace).
inline constexpr std::string_view kStringArrayType = "ArrayOfString";

// Description of a port type, enough for its WSDL and for listing pages.
struct ParamDesc {
  std::string_view Name;
  std::string_view Type;  // XML name: "string" and "int" are XML Schema types, others ours
  bool InOut = false;
};
struct OperationDesc {
  std::string_view Name;
  std::vector<ParamDesc> Params;
  std::string_view Result;  // XML name of the result type
};
struct PortTypeDesc {
  std::string_view Name;
  std::string_view Namespace;  // operation namespace; SOAP action = Namespace + "#" + operation
  std::vector<OperationDesc> Operations;
};

// The namespace of a port type's document/literal wrapper elements: requests in it are
// answered in that style.
std::string LiteralNamespace(std::string_view portTypeNamespace);

// OrvexPlexaWS, IStructuresInfo, IWSDLPublish.
const std::vector<PortTypeDesc>& PortTypeDescriptions();
// By name, compared without regard to ASCII case; null when unknown.
const PortTypeDesc* FindPortType(std::string_view name);

// The IWSDLPublish operations. The port types the broker publishes: OrvexPlexaWS, then
// IWSDLPublish. (IStructuresInfo is implemented by feature servers; its WSDL is available
// too, for them and for the listing of what the broker calls.)
std::vector<std::string> GetPortTypeList();
// The WSDL of a port type with its soap:address at baseAddress + "/soap/" + name; nullopt
// for an unknown port type. The edition decides which records' properties are described.
std::optional<std::string> GetWSDLForPortType(std::string_view portType,
                                              std::string_view baseAddress,
                                              ContractEdition edition = ContractEdition::kBroker);
// The same operations described document/literal (wrapped), for stacks that refuse
// RPC/encoded descriptions; calls go to the same address.
std::optional<std::string> GetLiteralWSDLForPortType(
    std::string_view portType, std::string_view baseAddress,
    ContractEdition edition = ContractEdition::kBroker);
// Where a port type's descriptions are, below the base address.
std::string WsdlPath(std::string_view portType);
std::string LiteralWsdlPath(std::string_view portType);
std::vector<std::string> GetTypeSystemsList();
std::optional<std::string> GetXSDForTypeSystem(std::string_view typeSystem,
                                               ContractEdition edition = ContractEdition::kBroker);

// For the web front's GET of "/wsdl/<PortType>" (and "/wsdl/<PortType>/literal" for the
// document/literal description): 200 with the WSDL as text/xml, 404 for an unknown port type. (The
// listing at "/wsdl" itself is the web front's page.)
SoapResponse AnswerWSDLRequest(std::string_view path, std::string_view baseAddress,
                               ContractEdition edition = ContractEdition::kBroker);

}  // namespace px
