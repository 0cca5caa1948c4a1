/*
 * Generates WSDL documents and schemas as text from one static table of port types, in an
 * RPC/encoded and a document/literal form. A request path is taken apart into a port type name and
 * a form, the name is looked up in the table, and the matching generator writes types, messages,
 * port type, binding and service in that order. Record types come from the same property layouts
 * the message writer uses, filtered by contract edition. Only the table is kept; each call builds
 * its document anew. Names from the table go in unescaped and must be valid XML names.
 */
#include "soap/WsdlDocuments.h"

#include <algorithm>
#include <set>

#include "util/Text.h"
#include "xml/XmlText.h"

namespace px {

namespace {

constexpr std::string_view kWsdlNs = "http://schemas.xmlsoap.org/wsdl/";
constexpr std::string_view kWsdlSoapNs = "http://schemas.xmlsoap.org/wsdl/soap/";
constexpr std::string_view kHttpTransport = "http://schemas.xmlsoap.org/soap/http";

// The built-in schema types the port type table uses. Another one must be added here, or QType
// would place it in our own types namespace.
bool IsSchemaType(std::string_view type) {
  return type == "string" || type == "int";
}

// int becomes xs:int and TServerAnswer becomes ns1:TServerAnswer, so a document using this must
// bind both prefixes.
std::string QType(std::string_view type) {
  return std::string(IsSchemaType(type) ? "xs:" : "ns1:") + std::string(type);
}

// Decides what may be nil in the literal description. A new record type must also be made known to
// AppendType, AppendLiteralType and TypesUsed.
bool IsRecordType(std::string_view type) {
  return type == "TFeatureServer" || type == "TClientRequest" || type == "TServerAnswer";
}

// optional: properties may be absent (they read as empty), for the literal description.
template <typename R>
void AppendRecordType(std::string& s, ContractEdition edition, bool optional = false) {
  s += "      <xs:complexType name=\"";
  s += RecordLayout<R>::TypeName;
  s += "\">\n        <xs:sequence>\n";
  // The order of the layout table becomes the order of the xs:sequence, which a validating reader
  // enforces. Properties outside the edition are skipped here just as the writer skips them.
  for (const auto& p : RecordLayout<R>::Props) {
    if (!InEdition(edition, RecordLayout<R>::TypeName, p.Name)) continue;
    s += "          <xs:element name=\"";
    s += p.Name;
    s += "\" type=\"";
    // The last branch takes every kind that is neither a string nor a client action, so a new kind
    // needs a branch of its own.
    s += p.Kind == PropKind::String         ? "xs:string"
         : p.Kind == PropKind::ClientAction ? "ns1:TClientAction"
                                            : "ns1:TCompression";
    // Without minOccurs the schema default of 1 applies, and the element is required.
    s += optional ? "\" minOccurs=\"0\"/>\n" : "\"/>\n";
  }
  s += "        </xs:sequence>\n      </xs:complexType>\n";
}

// N is deduced, so a name added to the array appears here without further change. The names are
// written as they stand and must need no escaping inside an attribute.
template <size_t N>
void AppendEnumType(std::string& s, std::string_view name,
                    const std::array<std::string_view, N>& members) {
  s += "      <xs:simpleType name=\"";
  s += name;
  s += "\">\n        <xs:restriction base=\"xs:string\">\n";
  for (std::string_view m : members) {
    s += "          <xs:enumeration value=\"";
    s += m;
    s += "\"/>\n";
  }
  s += "        </xs:restriction>\n      </xs:simpleType>\n";
}

// A type not listed here adds nothing. The names that arrive come from TypesUsed, and each of
// those has its case.
void AppendType(std::string& s, std::string_view type, ContractEdition edition) {
  if (type == "TClientAction") return AppendEnumType(s, type, kClientActionNames);
  if (type == "TCompression") return AppendEnumType(s, type, kCompressionNames);
  if (type == "TFeatureServer") return AppendRecordType<TFeatureServer>(s, edition);
  if (type == "TClientRequest") return AppendRecordType<TClientRequest>(s, edition);
  if (type == "TServerAnswer") return AppendRecordType<TServerAnswer>(s, edition);
  if (type == kStringArrayType) {
    // The usual WSDL 1.1 way to describe a SOAP array: a restriction of soapenc:Array whose
    // wsdl:arrayType names the item type. The enclosing document must bind the soapenc, wsdl and
    // xs prefixes.
    s += "      <xs:complexType name=\"";
    s += kStringArrayType;
    s += "\">\n        <xs:complexContent>\n"
         "          <xs:restriction base=\"soapenc:Array\">\n"
         "            <xs:sequence/>\n"
         "            <xs:attribute ref=\"soapenc:arrayType\" wsdl:arrayType=\"xs:string[]\"/>\n"
         "          </xs:restriction>\n        </xs:complexContent>\n      </xs:complexType>\n";
  }
}

// Our types a set of port types needs, records pulling in their enumerations; in a fixed
// order so documents are stable.
std::vector<std::string_view> TypesUsed(const std::vector<const PortTypeDesc*>& ports) {
  // Collects the result and parameter types, built-in ones included; the fixed list below drops
  // those, as it names only our own types.
  std::set<std::string_view> used;
  for (const PortTypeDesc* pt : ports) {
    for (const auto& op : pt->Operations) {
      used.insert(op.Result);
      for (const auto& p : op.Params) used.insert(p.Type);
    }
  }
  // The port type table does not mention enumerations, so the records that hold them bring them
  // in. A record that gains a property of another enumeration needs it added here, or its schema
  // would refer to a type the document does not define.
  if (used.count("TFeatureServer") || used.count("TServerAnswer")) used.insert("TCompression");
  if (used.count("TClientRequest")) used.insert({"TClientAction", "TCompression"});
  std::vector<std::string_view> order;
  // For IStructuresInfo this yields TClientAction, TCompression, TClientRequest and TServerAnswer,
  // each once however many operations use it.
  for (std::string_view t : {std::string_view("TClientAction"), std::string_view("TCompression"),
                             std::string_view("TFeatureServer"), std::string_view("TClientRequest"),
                             std::string_view("TServerAnswer"), kStringArrayType}) {
    if (used.count(t)) order.push_back(t);
  }
  return order;
}

// indent goes only before the schema's own tags and the import; the types carry their own fixed
// indentation. With an empty indent the text begins with the xs:schema tag itself, which
// GetXSDForTypeSystem relies on.
std::string SchemaOf(const std::vector<std::string_view>& types, std::string_view indent,
                     ContractEdition edition) {
  std::string s;
  s += indent;
  s += "<xs:schema targetNamespace=\"";
  s += kTypesNamespace;
  s += "\" xmlns=\"";
  s += kTypesNamespace;
  s += "\">\n";
  // soapenc:Array is another namespace's component; schema processors resolve it only
  // through an import.
  if (std::find(types.begin(), types.end(), kStringArrayType) != types.end()) {
    s += indent;
    s += "  <xs:import namespace=\"";
    s += kSoapEncNamespace;
    s += "\"/>\n";
  }
  for (std::string_view t : types) AppendType(s, t, edition);
  s += indent;
  s += "</xs:schema>\n";
  return s;
}

// In RPC style no schema element describes the operation element, so this namespace attribute is
// what tells a client which namespace to put it in.
void AppendBody(std::string& s, std::string_view ns) {
  s += "<soap:body use=\"encoded\" encodingStyle=\"";
  s += kSoapEncNamespace;
  s += "\" namespace=\"";
  s += ns;
  s += "\"/>";
}

// The port type element, the same in both descriptions.
void AppendPortType(std::string& s, const PortTypeDesc& pt) {
  // The message names, such as tns:StructuresRequest and tns:StructuresResponse, must match the
  // message elements that both generators write.
  const std::string name(pt.Name);
  s += "  <portType name=\"" + name + "\">\n";
  for (const auto& op : pt.Operations) {
    const std::string o(op.Name);
    s += "    <operation name=\"" + o + "\">\n      <input message=\"tns:" + o +
         "Request\"/>\n      <output message=\"tns:" + o + "Response\"/>\n    </operation>\n";
  }
  s += "  </portType>\n";
}

// The service element with its SOAP address, and the end of the document.
void AppendServiceAndEnd(std::string& s, const PortTypeDesc& pt, std::string_view baseAddress) {
  // Each port type has its own address: the base, then /soap/ and the table's spelling of the
  // name. The base is joined as it stands, so it is expected without a trailing slash.
  const std::string name(pt.Name);
  s += "  <service name=\"" + name + "service\">\n    <port name=\"" + name +
       "Port\" binding=\"tns:" + name + "binding\">\n      <soap:address location=\"";
  // The base address comes from the request's Host header: outside text.
  AppendXmlAttr(s, SanitizeXmlText(std::string(baseAddress) + "/soap/" + name));
  s += "\"/>\n    </port>\n  </service>\n</definitions>\n";
}

std::string WsdlOf(const PortTypeDesc& pt, std::string_view baseAddress, ContractEdition edition) {
  const std::string name(pt.Name);
  std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  // The WSDL namespace is bound twice: as the default, for the elements, and to the wsdl prefix,
  // because an attribute such as wsdl:arrayType takes no namespace from the default.
  s += "<definitions xmlns=\"" + std::string(kWsdlNs) + "\" xmlns:xs=\"" +
       std::string(kXsdNamespace) + "\" name=\"" + name + "service\" targetNamespace=\"" +
       std::string(pt.Namespace) + "\" xmlns:tns=\"" + std::string(pt.Namespace) +
       "\" xmlns:soap=\"" + std::string(kWsdlSoapNs) + "\" xmlns:soapenc=\"" +
       std::string(kSoapEncNamespace) + "\" xmlns:wsdl=\"" + std::string(kWsdlNs) +
       "\" xmlns:ns1=\"" + std::string(kTypesNamespace) + "\">\n";

  const auto types = TypesUsed({&pt});
  if (!types.empty()) s += "  <types>\n" + SchemaOf(types, "    ", edition) + "  </types>\n";

  // Each parameter is a part of its own. The request of GetCertificate has RootCert and CertFile;
  // its response has return first and then both again, because they are in/out.
  for (const auto& op : pt.Operations) {
    s += "  <message name=\"" + std::string(op.Name) + "Request\">\n";
    for (const auto& p : op.Params) {
      s += "    <part name=\"" + std::string(p.Name) + "\" type=\"" + QType(p.Type) + "\"/>\n";
    }
    s += "  </message>\n  <message name=\"" + std::string(op.Name) + "Response\">\n";
    s += "    <part name=\"return\" type=\"" + QType(op.Result) + "\"/>\n";
    for (const auto& p : op.Params) {
      if (p.InOut) {
        s += "    <part name=\"" + std::string(p.Name) + "\" type=\"" + QType(p.Type) + "\"/>\n";
      }
    }
    s += "  </message>\n";
  }

  AppendPortType(s, pt);

  s += "  <binding name=\"" + name + "binding\" type=\"tns:" + name + "\">\n";
  s += "    <soap:binding style=\"rpc\" transport=\"" + std::string(kHttpTransport) + "\"/>\n";
  for (const auto& op : pt.Operations) {
    const std::string o(op.Name);
    s += "    <operation name=\"" + o + "\">\n      <soap:operation soapAction=\"" +
         std::string(pt.Namespace) + "#" + o + "\" style=\"rpc\"/>\n      <input>";
    AppendBody(s, pt.Namespace);
    s += "</input>\n      <output>";
    AppendBody(s, pt.Namespace);
    s += "</output>\n    </operation>\n";
  }
  s += "  </binding>\n";

  AppendServiceAndEnd(s, pt, baseAddress);
  return s;
}

// ---- Document/literal ----

constexpr std::string_view kLiteralSuffix = "/literal";

// Our types as plain XML: record properties may be absent (they read as empty), string lists
// are repeated "item" elements.
void AppendLiteralType(std::string& s, std::string_view type, ContractEdition edition) {
  if (type == "TFeatureServer") return AppendRecordType<TFeatureServer>(s, edition, true);
  if (type == "TClientRequest") return AppendRecordType<TClientRequest>(s, edition, true);
  if (type == "TServerAnswer") return AppendRecordType<TServerAnswer>(s, edition, true);
  // Enumerations are the same in both forms. The array type must not go this way: its encoded
  // definition needs the soapenc and wsdl prefixes, which the literal document does not declare.
  if (type != kStringArrayType) return AppendType(s, type, edition);
  // These item elements are what the writer's literal style produces for a string list, and an
  // empty list is valid.
  s += "      <xs:complexType name=\"";
  s += kStringArrayType;
  s += "\">\n        <xs:sequence>\n"
       "          <xs:element name=\"item\" type=\"xs:string\" minOccurs=\"0\" "
       "maxOccurs=\"unbounded\"/>\n        </xs:sequence>\n      </xs:complexType>\n";
}

// An element of a wrapper; records may be nil, as in the encoded contract.
std::string LiteralElement(std::string_view name, std::string_view type) {
  // The writer sends a null record as an xsi:nil element in both styles, which a validating reader
  // accepts only where the element is nillable.
  return "            <xs:element name=\"" + std::string(name) + "\" type=\"" + QType(type) +
         (IsRecordType(type) ? "\" nillable=\"true\"/>\n" : "\"/>\n");
}

std::string LiteralWsdlOf(const PortTypeDesc& pt, std::string_view baseAddress,
                          ContractEdition edition) {
  const std::string name(pt.Name);
  // The wrapper elements, messages and binding are all defined in this namespace, so the tns
  // references below resolve to it and not to the port type's own.
  const std::string lit = LiteralNamespace(pt.Namespace);
  std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  s += "<definitions xmlns=\"" + std::string(kWsdlNs) + "\" xmlns:xs=\"" +
       std::string(kXsdNamespace) + "\" name=\"" + name + "service\" targetNamespace=\"" + lit +
       "\" xmlns:tns=\"" + lit + "\" xmlns:soap=\"" + std::string(kWsdlSoapNs) + "\" xmlns:ns1=\"" +
       std::string(kTypesNamespace) + "\">\n  <types>\n";

  // Two schemas follow: our types in their own namespace, then the wrapper elements, which refer
  // to those types through ns1 and therefore import that namespace.
  const auto types = TypesUsed({&pt});
  if (!types.empty()) {
    s += "    <xs:schema targetNamespace=\"";
    s += kTypesNamespace;
    s += "\" xmlns=\"";
    s += kTypesNamespace;
    s += "\">\n";
    for (std::string_view t : types) AppendLiteralType(s, t, edition);
    s += "    </xs:schema>\n";
  }
  // No elementFormDefault is given, so the children of a wrapper are unqualified, just as the
  // writer puts accessors without a prefix inside the prefixed operation element.
  s += "    <xs:schema targetNamespace=\"" + lit + "\">\n";
  if (!types.empty()) {
    s += "      <xs:import namespace=\"" + std::string(kTypesNamespace) + "\"/>\n";
  }
  // RemoveFS gives the elements RemoveFS and RemoveFSResponse. The wrapped convention needs the
  // request's wrapper to bear the operation's name; client generators recognize it by that and
  // unfold the parameters.
  for (const auto& op : pt.Operations) {
    const std::string o(op.Name);
    s += "      <xs:element name=\"" + o + "\">\n        <xs:complexType>\n";
    s += "          <xs:sequence>\n";
    for (const auto& p : op.Params) s += LiteralElement(p.Name, p.Type);
    s += "          </xs:sequence>\n        </xs:complexType>\n      </xs:element>\n";
    s += "      <xs:element name=\"" + o + "Response\">\n        <xs:complexType>\n";
    s += "          <xs:sequence>\n" + LiteralElement("return", op.Result);
    for (const auto& p : op.Params) {
      if (p.InOut) s += LiteralElement(p.Name, p.Type);
    }
    s += "          </xs:sequence>\n        </xs:complexType>\n      </xs:element>\n";
  }
  s += "    </xs:schema>\n  </types>\n";

  // Document style has one part for each message, naming a wrapper element, in place of a part for
  // each parameter.
  for (const auto& op : pt.Operations) {
    const std::string o(op.Name);
    s += "  <message name=\"" + o + "Request\">\n    <part name=\"parameters\" element=\"tns:" + o +
         "\"/>\n  </message>\n";
    s += "  <message name=\"" + o +
         "Response\">\n    <part name=\"parameters\" element=\"tns:" + o +
         "Response\"/>\n  </message>\n";
  }
  AppendPortType(s, pt);
  s += "  <binding name=\"" + name + "binding\" type=\"tns:" + name + "\">\n";
  s += "    <soap:binding style=\"document\" transport=\"" + std::string(kHttpTransport) + "\"/>\n";
  for (const auto& op : pt.Operations) {
    const std::string o(op.Name);
    // The action keeps the port type's own namespace, without the literal suffix, so an operation
    // has the same SOAPAction in both descriptions.
    s += "    <operation name=\"" + o + "\">\n      <soap:operation soapAction=\"" +
         std::string(pt.Namespace) + "#" + o +
         "\" style=\"document\"/>\n      <input><soap:body use=\"literal\"/></input>\n"
         "      <output><soap:body use=\"literal\"/></output>\n    </operation>\n";
  }
  s += "  </binding>\n";
  AppendServiceAndEnd(s, pt, baseAddress);
  return s;
}

}  // namespace

// The same suffix ends the path of the literal description, so changing it changes both the
// namespace clients see and the address they ask for.
std::string LiteralNamespace(std::string_view portTypeNamespace) {
  return std::string(portTypeNamespace) + std::string(kLiteralSuffix);
}

std::optional<std::string> GetLiteralWSDLForPortType(std::string_view portType,
                                                     std::string_view baseAddress,
                                                     ContractEdition edition) {
  // The name is matched without regard to case; the document then carries the table's spelling,
  // not the caller's.
  const PortTypeDesc* pt = FindPortType(portType);
  if (!pt) return std::nullopt;
  return LiteralWsdlOf(*pt, baseAddress, edition);
}

// AnswerWSDLRequest takes this path apart again, so the two must agree on the prefix.
std::string WsdlPath(std::string_view portType) {
  return "/wsdl/" + std::string(portType);
}

std::string LiteralWsdlPath(std::string_view portType) {
  // IStructuresInfo gives /wsdl/IStructuresInfo/literal.
  return WsdlPath(portType) + std::string(kLiteralSuffix);
}

const std::vector<PortTypeDesc>& PortTypeDescriptions() {
  // Built once and not changed afterwards, so the pointers FindPortType returns stay valid while
  // the program runs. An operation lists its name, its parameters and its result type; true after
  // a parameter's type makes it in/out, which repeats it in the response. Parameter order here is
  // the order in the documents.
  static const std::vector<PortTypeDesc> ports = {
      {"OrvexPlexaWS",
       kOrvexNamespace,
       {
           {"SetFSAvailableStructures", {{"Value", "TFeatureServer"}}, "TServerAnswer"},
           {"RemoveFS", {{"FSInstanceGUID", "string"}}, "TServerAnswer"},
           {"GetStructuresList", {}, "TServerAnswer"},
           {"SetClientRequest", {{"Value", "TClientRequest"}}, "TServerAnswer"},
           {"GetCertificate", {{"RootCert", "string", true}, {"CertFile", "string", true}}, "int"},
       }},
      {"IStructuresInfo",
       kStructuresInfoNamespace,
       {{"Structures", {{"ClientRequest", "TClientRequest"}}, "TServerAnswer"}}},
      {"IWSDLPublish",
       kWSDLPublishNamespace,
       {
           {"GetPortTypeList", {}, kStringArrayType},
           {"GetWSDLForPortType", {{"PortType", "string"}}, "string"},
           {"GetTypeSystemsList", {}, kStringArrayType},
           {"GetXSDForTypeSystem", {{"TypeSystem", "string"}}, "string"},
       }},
  };
  return ports;
}

// Null when no name matches. Only the case of ASCII letters is ignored: iwsdlpublish finds
// IWSDLPublish.
const PortTypeDesc* FindPortType(std::string_view name) {
  for (const auto& pt : PortTypeDescriptions()) {
    if (EqualsNoCaseAscii(pt.Name, name)) return &pt;
  }
  return nullptr;
}

// A list of its own, not drawn from the table: IStructuresInfo is not in it, yet its description
// can be fetched by name.
std::vector<std::string> GetPortTypeList() {
  return {"OrvexPlexaWS", "IWSDLPublish"};
}

std::optional<std::string> GetWSDLForPortType(std::string_view portType,
                                              std::string_view baseAddress,
                                              ContractEdition edition) {
  const PortTypeDesc* pt = FindPortType(portType);
  if (!pt) return std::nullopt;
  return WsdlOf(*pt, baseAddress, edition);
}

// The single entry is the very string GetXSDForTypeSystem accepts.
std::vector<std::string> GetTypeSystemsList() {
  return {std::string(kTypesNamespace)};
}

std::optional<std::string> GetXSDForTypeSystem(std::string_view typeSystem,
                                               ContractEdition edition) {
  // An exact comparison, case included, unlike the lookup of port type names.
  if (typeSystem != kTypesNamespace) return std::nullopt;
  // The types of all port types together, so the schema is complete whichever of them a client
  // uses.
  std::vector<const PortTypeDesc*> all;
  for (const auto& pt : PortTypeDescriptions()) all.push_back(&pt);
  std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  std::string schema = SchemaOf(TypesUsed(all), "", edition);
  // The stand-alone schema declares the prefixes the document declares for it otherwise.
  const std::string open = "<xs:schema ";
  // Puts the declarations right after the tag's name by replacing the first characters with
  // themselves and the additions. This works only because SchemaOf, given an empty indent, starts
  // with exactly this text.
  schema.replace(0, open.size(),
                 open + "xmlns:xs=\"" + std::string(kXsdNamespace) + "\" xmlns:soapenc=\"" +
                     std::string(kSoapEncNamespace) + "\" xmlns:wsdl=\"" + std::string(kWsdlNs) +
                     "\" xmlns:ns1=\"" + std::string(kTypesNamespace) + "\" ");
  return s + schema;
}

SoapResponse AnswerWSDLRequest(std::string_view path, std::string_view baseAddress,
                               ContractEdition edition) {
  SoapResponse r;
  // The query goes first, then the trailing slashes: /wsdl/IWSDLPublish/?x=1 becomes
  // /wsdl/IWSDLPublish. The other way round, the slash before the question mark would stay and
  // spoil the name.
  if (const size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  while (path.ends_with("/")) path.remove_suffix(1);
  constexpr std::string_view kPrefix = "/wsdl";
  // A path that does not start with the prefix becomes a question mark, which has no leading slash
  // and so ends in the 404. The same happens to /wsdl alone, where rest is empty, and to /wsdlx,
  // where it is x.
  std::string_view rest = path.starts_with(kPrefix) ? path.substr(kPrefix.size()) : "?";
  if (rest.starts_with("/")) {
    std::string_view name = rest.substr(1);
    // For /wsdl/IStructuresInfo/literal the name is IStructuresInfo/literal at this point and
    // IStructuresInfo once the suffix is removed. The suffix includes its slash, so /wsdl/literal
    // is taken as a port type called literal.
    const bool literal = name.ends_with(kLiteralSuffix);
    if (literal) name.remove_suffix(kLiteralSuffix.size());
    if (auto wsdl = literal ? GetLiteralWSDLForPortType(name, baseAddress, edition)
                            : GetWSDLForPortType(name, baseAddress, edition)) {
      r.ContentType = "text/xml; charset=utf-8";
      r.Body = std::move(*wsdl);
      return r;
    }
  }
  // Reached for a path of another shape as well as for a name the table does not have.
  r.Status = 404;
  r.ContentType = "text/plain; charset=utf-8";
  // The path is outside text, so it is sanitized before being echoed; by now it has lost its query
  // and trailing slashes.
  r.Body = "No WSDL for " + SanitizeXmlText(path) + "\n";
  return r;
}

}  // namespace px
