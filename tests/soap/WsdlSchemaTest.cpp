// The schemas inside our WSDL documents, compiled by a strict schema processor written
// elsewhere (libxml2's, through xmllint): every type they use must resolve.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>

#include "TestSupport.h"
#include "soap/WsdlDocuments.h"

namespace px {
namespace {

constexpr const char* kXmllint = "/usr/bin/xmllint";
constexpr const char* kSoapEnc = "http://schemas.xmlsoap.org/soap/encoding/";

// The two components of the SOAP encoding namespace that RPC/encoded schemas refer to. The
// processor needs the namespace's components to exist; whether our schemas may refer to them
// at all is what is under test.
constexpr const char* kSoapEncStandIn = R"(<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
    targetNamespace="http://schemas.xmlsoap.org/soap/encoding/"
    xmlns:enc="http://schemas.xmlsoap.org/soap/encoding/">
  <xs:attribute name="arrayType" type="xs:string"/>
  <xs:complexType name="Array">
    <xs:sequence>
      <xs:any namespace="##any" minOccurs="0" maxOccurs="unbounded" processContents="lax"/>
    </xs:sequence>
    <xs:attribute ref="enc:arrayType"/>
    <xs:anyAttribute namespace="##other" processContents="lax"/>
  </xs:complexType>
</xs:schema>
)";

void Write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Every xs:schema of a WSDL's types (or the document itself when it is a schema), each as a
// stand-alone document carrying the namespace declarations it inherits.
std::vector<std::string> SchemasOf(const std::string& document) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(document.c_str()));
  const pugi::xml_node root = doc.document_element();
  std::vector<pugi::xml_node> schemas;
  if (std::string(root.name()) == "xs:schema") {
    schemas.push_back(root);
  } else {
    for (pugi::xml_node s : root.child("types").children("xs:schema")) schemas.push_back(s);
  }
  std::vector<std::string> out;
  for (pugi::xml_node schema : schemas) {
    pugi::xml_document alone;
    pugi::xml_node copy = alone.append_copy(schema);
    for (pugi::xml_attribute a : root.attributes()) {
      const std::string name = a.name();
      if (name.rfind("xmlns:", 0) == 0 && !copy.attribute(name.c_str())) {
        copy.append_attribute(name.c_str()) = a.value();
      }
    }
    std::ostringstream text;
    alone.save(text);
    out.push_back(text.str());
  }
  return out;
}

struct SchemaCase {
  const char* Name;
  std::string Document;
};

void PrintTo(const SchemaCase& c, std::ostream* os) {
  *os << c.Name;
}

std::vector<SchemaCase> SchemaCases() {
  const std::string base = "http://127.0.0.1:7007";
  return {
      {"OrvexPlexaWS", *GetWSDLForPortType("OrvexPlexaWS", base)},
      {"IStructuresInfo", *GetWSDLForPortType("IStructuresInfo", base)},
      {"IWSDLPublish", *GetWSDLForPortType("IWSDLPublish", base)},
      {"TypeSystem", *GetXSDForTypeSystem("urn:PlexaServicesIntf")},
      {"OrvexPlexaWSLiteral", *GetLiteralWSDLForPortType("OrvexPlexaWS", base)},
      {"IStructuresInfoLiteral", *GetLiteralWSDLForPortType("IStructuresInfo", base)},
      {"IWSDLPublishLiteral", *GetLiteralWSDLForPortType("IWSDLPublish", base)},
  };
}

class SchemaCompiles : public testing::TestWithParam<SchemaCase> {};

TEST_P(SchemaCompiles, WithXmllint) {
  if (!std::filesystem::exists(kXmllint)) GTEST_SKIP() << "xmllint is not installed";
  test::TempDir dir;
  Write(dir.Path() / "soapenc.xsd", kSoapEncStandIn);
  // A schema of its own that imports ours, so that the processor compiles them all.
  std::string driver =
      "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" targetNamespace=\"urn:probe\">\n"
      "  <xs:import namespace=\"" +
      std::string(kSoapEnc) + "\" schemaLocation=\"soapenc.xsd\"/>\n";
  const auto schemas = SchemasOf(GetParam().Document);
  ASSERT_FALSE(schemas.empty());
  for (size_t i = 0; i < schemas.size(); ++i) {
    const std::string file = "schema" + std::to_string(i) + ".xsd";
    Write(dir.Path() / file, schemas[i]);
    pugi::xml_document d;
    d.load_string(schemas[i].c_str());
    driver += "  <xs:import namespace=\"" +
              std::string(d.document_element().attribute("targetNamespace").value()) +
              "\" schemaLocation=\"" + file + "\"/>\n";
  }
  driver += "  <xs:element name=\"probe\"/>\n</xs:schema>\n";
  Write(dir.Path() / "driver.xsd", driver);
  Write(dir.Path() / "probe.xml", "<probe xmlns=\"urn:probe\"/>\n");

  test::ChildProcess xmllint(
      {"/bin/sh", "-c", "exec \"$0\" --noout --nonet --schema \"$1\" \"$2\" 2>&1", kXmllint,
       (dir.Path() / "driver.xsd").string(), (dir.Path() / "probe.xml").string()});
  const std::string output = xmllint.ReadAll();
  EXPECT_EQ(xmllint.Wait(), 0) << output;
}

INSTANTIATE_TEST_SUITE_P(Documents, SchemaCompiles, testing::ValuesIn(SchemaCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace px
