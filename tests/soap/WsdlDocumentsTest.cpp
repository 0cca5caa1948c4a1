// WSDL documents: naming, binding, address and types, read back with an XML parser.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "soap/WsdlDocuments.h"

namespace px {
namespace {

// Root and the nodes found through it are handles into Doc, so they are valid only while this
// object lives. A lookup that finds nothing gives a null node, whose children are null and whose
// attribute values are "", so a missing element fails a comparison instead of crashing the test.
struct Wsdl {
  pugi::xml_document Doc;
  pugi::xml_node Root;

  // A constructor cannot use ASSERT_TRUE, which returns from the function, so a parse failure is
  // recorded and the later lookups go on to fail as well.
  explicit Wsdl(const std::string& text) {
    EXPECT_TRUE(Doc.load_string(text.c_str()));
    Root = Doc.document_element();
  }
  // Searches the direct children of the root only. Names are compared as written, prefix included,
  // since pugixml does not resolve namespaces.
  pugi::xml_node Find(const char* element, const char* name) const {
    return Root.find_child_by_attribute(element, "name", name);
  }
  pugi::xml_node Schema() const { return Root.child("types").child("xs:schema"); }
};

// Gives each element of the sequence as "name:type" in document order, for example
// "FSGUID:xs:string", so one vector comparison checks names, types and order together. The strings
// are copies and outlive the document.
std::vector<std::string> SequenceOf(pugi::xml_node complexType) {
  std::vector<std::string> names;
  for (auto e : complexType.child("xs:sequence").children("xs:element")) {
    names.push_back(e.attribute("name").value() + std::string(":") + e.attribute("type").value());
  }
  return names;
}

TEST(WSDLPublish, OrvexPlexaWSDocument) {
  const auto text = GetWSDLForPortType("OrvexPlexaWS", "http://127.0.0.1:7007");
  // The result is an optional, so it has to be checked fatally before it is dereferenced below.
  ASSERT_TRUE(text);
  const Wsdl w(*text);

  const auto service = w.Find("service", "OrvexPlexaWSservice");
  const auto port = service.find_child_by_attribute("port", "name", "OrvexPlexaWSPort");
  EXPECT_STREQ(port.attribute("binding").value(), "tns:OrvexPlexaWSbinding");
  EXPECT_STREQ(port.child("soap:address").attribute("location").value(),
               "http://127.0.0.1:7007/soap/OrvexPlexaWS");

  const auto binding = w.Find("binding", "OrvexPlexaWSbinding");
  EXPECT_STREQ(binding.attribute("type").value(), "tns:OrvexPlexaWS");
  EXPECT_STREQ(binding.child("soap:binding").attribute("style").value(), "rpc");
  std::vector<std::string> ops;
  // The name just pushed is the suffix expected in soapAction: for RemoveFS that is
  // "urn:PlexaServicesIntf-OrvexPlexaWS#RemoveFS". Collecting the names also lets the comparison
  // after the loop catch a missing, extra or reordered operation.
  for (auto op : binding.children("operation")) {
    ops.push_back(op.attribute("name").value());
    EXPECT_EQ(std::string(op.child("soap:operation").attribute("soapAction").value()),
              "urn:PlexaServicesIntf-OrvexPlexaWS#" + ops.back());
    for (const char* dir : {"input", "output"}) {
      const auto body = op.child(dir).child("soap:body");
      EXPECT_STREQ(body.attribute("use").value(), "encoded");
      EXPECT_STREQ(body.attribute("namespace").value(), "urn:PlexaServicesIntf-OrvexPlexaWS");
      EXPECT_STREQ(body.attribute("encodingStyle").value(),
                   "http://schemas.xmlsoap.org/soap/encoding/");
    }
  }
  EXPECT_EQ(ops,
            (std::vector<std::string>{"SetFSAvailableStructures", "RemoveFS", "GetStructuresList",
                                      "SetClientRequest", "GetCertificate"}));

  // GetCertificate: an int result and both in-out parameters in the response.
  std::vector<std::string> parts;
  for (auto p : w.Find("message", "GetCertificateResponse").children("part")) {
    parts.push_back(p.attribute("name").value() + std::string(":") + p.attribute("type").value());
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"return:xs:int", "RootCert:xs:string",
                                             "CertFile:xs:string"}));
  // child("part") takes the first part, so this checks the type of the leading parameter and not
  // how many there are.
  EXPECT_STREQ(w.Find("message", "SetClientRequestRequest").child("part").attribute("type").value(),
               "ns1:TClientRequest");

  const auto schema = w.Schema();
  EXPECT_STREQ(schema.attribute("targetNamespace").value(), "urn:PlexaServicesIntf");
  EXPECT_EQ(
      SequenceOf(schema.find_child_by_attribute("xs:complexType", "name", "TClientRequest")),
      (std::vector<std::string>{"ClientAction:ns1:TClientAction", "StructureName:xs:string",
                                "XMLDataPacket:xs:string", "Compression:ns1:TCompression",
                                "IDRequest:xs:string", "PXInfo:xs:string", "FSGUID:xs:string"}));
  // Only the number of fields is checked here, not their names or types.
  EXPECT_EQ(
      SequenceOf(schema.find_child_by_attribute("xs:complexType", "name", "TFeatureServer")).size(),
      10u);
  std::vector<std::string> members;
  for (auto e : schema.find_child_by_attribute("xs:simpleType", "name", "TCompression")
                    .child("xs:restriction")
                    .children("xs:enumeration")) {
    members.push_back(e.attribute("value").value());
  }
  EXPECT_EQ(members, (std::vector<std::string>{"c_Base64", "c_Base64_LZ", "c_Base64_ZLib"}));
}

// Names are derived from the port type: IWSDLPublish must give IWSDLPublishservice,
// IWSDLPublishPort, IWSDLPublishbinding and an address ending in "/soap/IWSDLPublish".
TEST(WSDLPublish, OtherPortTypesFollowTheSameScheme) {
  for (const char* name : {"IStructuresInfo", "IWSDLPublish"}) {
    const auto text = GetWSDLForPortType(name, "https://fs.example:8443");
    ASSERT_TRUE(text) << name;
    const Wsdl w(*text);
    const std::string n = name;
    const auto port = w.Find("service", (n + "service").c_str())
                          .find_child_by_attribute("port", "name", (n + "Port").c_str());
    EXPECT_EQ(std::string(port.child("soap:address").attribute("location").value()),
              "https://fs.example:8443/soap/" + n);
    EXPECT_TRUE(w.Find("binding", (n + "binding").c_str())) << name;
  }
  // IStructuresInfo has a different namespace in its soapAction from OrvexPlexaWS, so the action
  // is checked separately. The base address plays no part in it and can be empty.
  const Wsdl fs(*GetWSDLForPortType("IStructuresInfo", ""));
  EXPECT_STREQ(fs.Find("binding", "IStructuresInfobinding")
                   .child("operation")
                   .child("soap:operation")
                   .attribute("soapAction")
                   .value(),
               "urn:SendStructuresInfoIntf-IStructuresInfo#Structures");
  // An unknown port type gives an empty optional, not an empty document.
  EXPECT_FALSE(GetWSDLForPortType("Nope", ""));
}

// pxdesk publishes TClientRequest without FSGUID, in every description it hands out.
TEST(WSDLPublish, DeskEditionDescribesTClientRequestWithoutFSGUID) {
  // Returns the fields of TClientRequest, or an empty vector when the schema has no such type. The
  // local document dies on return, which is fine because SequenceOf copies its strings.
  const auto fields = [](const std::string& wsdl) {
    const Wsdl w(wsdl);
    for (auto type : w.Schema().children("xs:complexType")) {
      if (std::string(type.attribute("name").value()) == "TClientRequest") return SequenceOf(type);
    }
    return std::vector<std::string>{};
  };
  for (const char* port : {"OrvexPlexaWS", "IStructuresInfo"}) {
    auto broker = fields(*GetWSDLForPortType(port, "http://h"));
    const auto desk = fields(*GetWSDLForPortType(port, "http://h", ContractEdition::kDesk));
    // back() and pop_back() on an empty vector are undefined, so a missing type must stop the test
    // here.
    ASSERT_FALSE(broker.empty()) << port;
    EXPECT_EQ(broker.back(), "FSGUID:xs:string") << port;
    // With the last of the broker's fields dropped, the two lists must be equal. This shows that
    // FSGUID is the only difference and that the other fields keep their order.
    broker.pop_back();
    EXPECT_EQ(desk, broker) << port;
  }
  const std::string literal =
      *GetLiteralWSDLForPortType("OrvexPlexaWS", "http://h", ContractEdition::kDesk);
  EXPECT_EQ(literal.find("FSGUID"), std::string::npos);
  // The default edition must contain the name, otherwise the search for its absence just above
  // would prove nothing.
  EXPECT_NE(GetLiteralWSDLForPortType("OrvexPlexaWS", "http://h")->find("FSGUID"),
            std::string::npos);
  EXPECT_EQ(AnswerWSDLRequest("/wsdl/OrvexPlexaWS", "http://h", ContractEdition::kDesk)
                .Body.find("FSGUID"),
            std::string::npos);
}

TEST(WSDLPublish, WebFrontAnswersAndEscapesTheHost) {
  // The host holds a quote, angle brackets and an ampersand, each of which could break the
  // attribute it is written into. The parser undoes the escaping, so reading back the same host
  // shows that it was escaped exactly once.
  const SoapResponse ok = AnswerWSDLRequest("/wsdl/OrvexPlexaWS", "http://a\"b<c>&d");
  EXPECT_EQ(ok.Status, 200);
  const Wsdl w(ok.Body);  // still well-formed
  EXPECT_STREQ(w.Find("service", "OrvexPlexaWSservice")
                   .child("port")
                   .child("soap:address")
                   .attribute("location")
                   .value(),
               "http://a\"b<c>&d/soap/OrvexPlexaWS");

  EXPECT_EQ(AnswerWSDLRequest("/wsdl/Unknown", "http://h").Status, 404);
  // "/wsdlx" shares the prefix but has no slash after it, so it must not be taken for a document
  // path.
  EXPECT_EQ(AnswerWSDLRequest("/wsdlx", "http://h").Status, 404);
  // The listing at "/wsdl" itself is the web front's page, not a document.
  EXPECT_EQ(AnswerWSDLRequest("/wsdl", "http://h").Status, 404);
}

}  // namespace
}  // namespace px
