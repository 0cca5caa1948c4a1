// Reading a call or an answer in our own shape straight from its text: whatever it reads, it
// reads exactly as the parser does; whatever it cannot be sure of, it leaves to the parser.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "soap/ShapedRecord.h"
#include "soap/SoapClient.h"
#include "soap/SoapErrors.h"
#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"
#include "util/Text.h"

namespace px {
namespace {

// A record's properties, one per line, as a test failure shows them.
template <typename R>
std::string Describe(const R& record) {
  std::string out;
  for (const auto& p : RecordLayout<R>::Props) {
    out.append(p.Name).append("=");
    switch (p.Kind) {
      case PropKind::String:
        out += record.*p.Str;
        break;
      case PropKind::ClientAction:
        out += EnumName(record.*p.Action);
        break;
      case PropKind::Compression:
        out += EnumName(record.*p.Comp);
        break;
    }
    out += "\n";
  }
  return out;
}

// Reads xml both ways. When the shaped reading takes it, the parser must read the same
// operation, namespace and record from it, through the accessor by its name and as the
// result; returns whether the shaped reading took it.
template <typename R>
bool ShapedReadsAsTheParser(const std::string& xml, R* shaped_out = nullptr) {
  // The call's names point into the text: it lives as long as they are compared.
  const SoapText text{std::string(xml)};
  ShapedCall call;
  R shaped{};
  if (!ReadShapedRecord(text.View(), call, shaped)) return false;
  const SoapMessage msg(xml);
  EXPECT_FALSE(msg.IsFault());
  EXPECT_EQ(msg.MandatoryHeaderEntry(), "");
  EXPECT_EQ(call.operation, msg.Operation());
  EXPECT_EQ(call.operation_namespace, msg.OperationNamespace());
  const std::unique_ptr<R> by_name = msg.ReadRecord<R>(msg.Param(call.accessor));
  const std::unique_ptr<R> as_result = msg.ReadRecord<R>(msg.Result());
  EXPECT_TRUE(by_name && as_result);
  if (by_name) {
    EXPECT_EQ(Describe(shaped), Describe(*by_name));
  }
  if (as_result) {
    EXPECT_EQ(Describe(shaped), Describe(*as_result));
  }
  if (shaped_out) *shaped_out = shaped;
  return true;
}

TClientRequest SampleRequest() {
  TClientRequest r;
  r.ClientAction = TClientAction::ca2pCommit;
  r.StructureName = "QkVOQ0g=";
  r.XMLDataPacket = std::string(300, 'Q') + "==";
  r.Compression = TCompression::c_Base64_ZLib;
  r.IDRequest = "заявка 7\tи\nещё";  // not ASCII, a tab, a LF
  r.PXInfo = "  ";                   // blanks only: kept
  r.FSGUID = "";
  return r;
}

std::string WrittenRequest(const TClientRequest& r) {
  SoapMessageWriter w("SetClientRequest", kOrvexNamespace);
  w.AddRecord("Value", &r);
  return w.Finish();
}

std::string WrittenAnswer(const TServerAnswer& a) {
  SoapMessageWriter w("StructuresResponse", kStructuresInfoNamespace);
  w.AddRecord("return", &a);
  return w.Finish();
}

TEST(ShapedRecord, ReadsWhatOurWriterWritesAsTheParserReadsIt) {
  const TClientRequest sent = SampleRequest();
  TClientRequest request;
  ASSERT_TRUE(ShapedReadsAsTheParser(WrittenRequest(sent), &request));
  EXPECT_EQ(Describe(request), Describe(sent));

  // Megabytes of payload, and every member of the enumeration in turn.
  for (const TCompression c :
       {TCompression::c_Base64, TCompression::c_Base64_LZ, TCompression::c_Base64_ZLib}) {
    const TServerAnswer sent_answer{std::string(3 << 20, 'A'), c, "fs-1", "PXINFO"};
    TServerAnswer answer;
    ASSERT_TRUE(ShapedReadsAsTheParser(WrittenAnswer(sent_answer), &answer));
    EXPECT_EQ(Describe(answer), Describe(sent_answer));
  }
}

// Envelopes of the shape written as other stacks write them: what the shaped reading must
// take, and read as the parser does.
struct Taken {
  const char* name;
  std::string xml;
};

void PrintTo(const Taken& t, std::ostream* os) {
  *os << t.name;
}

const std::string kEnvNs = "http://schemas.xmlsoap.org/soap/envelope/";
const std::string kXsiNs = "http://www.w3.org/2001/XMLSchema-instance";

// An answer with its operation element and record as given, in the envelope of another
// stack: its own prefixes, line breaks and indentation, no declaration.
std::string OtherStackAnswer(const std::string& record_properties) {
  return "<env:Envelope xmlns:env=\"" + kEnvNs + "\" xmlns:xsi='" + kXsiNs +
         "' xmlns:ns1=\"urn:SendStructuresInfoIntf-IStructuresInfo\">\n"
         " <env:Body>\n"
         "  <ns1:StructuresResponse>\n"
         "   <return href=\"#_1\" />\n"
         "  </ns1:StructuresResponse>\n"
         "  <ns2:TServerAnswer xmlns:ns2=\"urn:PlexaServicesIntf\" xsi:type=\"ns2:TServerAnswer\""
         " id=\"_1\">\n" +
         record_properties +
         "  </ns2:TServerAnswer>\n"
         " </env:Body>\n"
         "</env:Envelope>\n";
}

// Our writer's answer with its properties as given (each exactly as the writer writes it).
std::string WrittenAnswerWith(const std::string& properties) {
  const std::string written =
      WrittenAnswer(TServerAnswer{"PD94bWw+", TCompression::c_Base64, "fs-1", "PX"});
  const std::size_t from = written.find("<XMLDataPacket");
  const std::size_t to = written.find("</NS2:TServerAnswer>");
  return written.substr(0, from) + properties + written.substr(to);
}

const std::string kWrittenPacket =
    "<XMLDataPacket xsi:type=\"xsd:string\">PD94bWw+</XMLDataPacket>";
const std::string kWrittenCompression =
    "<Compression xsi:type=\"NS2:TCompression\">c_Base64_ZLib</Compression>";
const std::string kWrittenId = "<IDRequest xsi:type=\"xsd:string\">fs-1</IDRequest>";
const std::string kWrittenInfo = "<PXInfo xsi:type=\"xsd:string\">PX</PXInfo>";

class ShapedTaken : public ::testing::TestWithParam<Taken> {};

TEST_P(ShapedTaken, AndReadAsTheParserReadsThem) {
  TServerAnswer answer;
  EXPECT_TRUE(ShapedReadsAsTheParser(GetParam().xml, &answer)) << GetParam().xml;
}

INSTANTIATE_TEST_SUITE_P(
    Envelopes, ShapedTaken,
    ::testing::Values(
        Taken{"OtherPrefixesOrderAndLayout",
              OtherStackAnswer("   <IDRequest xsi:type=\"xsd:string\">fs-9</IDRequest>\n"
                               "   <Compression>c_Base64_LZ</Compression>\n"
                               "   <XMLDataPacket xsi:type='xsd:string'>PD94</XMLDataPacket>\n")},
        Taken{"SelfClosingUnknownAndRepeatedProperties",
              OtherStackAnswer("<XMLDataPacket/><Extra>zz</Extra>"
                               "<IDRequest>first</IDRequest><IDRequest>second</IDRequest>"
                               "<PXInfo xsi:type=\"xsd:string\"></PXInfo>")},
        Taken{"EnumerationWithBlanksAndEmpty",
              OtherStackAnswer("<Compression> c_Base64_ZLib\n</Compression>"
                               "<XMLDataPacket>x</XMLDataPacket>")},
        Taken{"OurPropertiesInAnotherOrder",
              WrittenAnswerWith(kWrittenInfo + kWrittenId + kWrittenCompression + kWrittenPacket)},
        Taken{
            "OurPropertiesOneTwiceOneMissing",
            WrittenAnswerWith(kWrittenPacket + kWrittenPacket +
                              "<XMLDataPacket>second</XMLDataPacket>" + kWrittenId + kWrittenInfo)},
        Taken{"OurPropertiesAmongOthers",
              WrittenAnswerWith("<Other xsi:type=\"xsd:string\">o</Other>" + kWrittenPacket +
                                "<IDRequest>other form</IDRequest>" + kWrittenCompression +
                                kWrittenId + kWrittenInfo)},
        Taken{"EmptyRecord", "<env:Envelope xmlns:env=\"" + kEnvNs +
                                 "\"><env:Body><m:R xmlns:m=\"urn:x\"><return href=\"#a\"/></m:R>"
                                 "<T id=\"a\"/></env:Body></env:Envelope>"},
        Taken{"DefaultNamespaceOperation",
              "<?xml version='1.0'?><e:Envelope xmlns:e=\"" + kEnvNs +
                  "\"><e:Body><StructuresResponse xmlns=\"urn:d\"><return href=\"#1\"/>"
                  "</StructuresResponse><T id=\"1\"><IDRequest>i</IDRequest></T>"
                  "</e:Body></e:Envelope>"},
        Taken{"UnboundOperationPrefix",
              "<e:Envelope xmlns:e=\"" + kEnvNs +
                  "\"><e:Body><q:StructuresResponse><return href=\"#1\"/>"
                  "</q:StructuresResponse><T id=\"1\"><IDRequest>i</IDRequest></T>"
                  "</e:Body></e:Envelope>"}),
    [](const auto& info) { return std::string(info.param.name); });

// What the shaped reading leaves to the parser: each a small change to a message it takes.
struct Left {
  const char* name;
  std::string from;  // in the written answer
  std::string to;
};

void PrintTo(const Left& l, std::ostream* os) {
  *os << l.name;
}

class ShapedLeaves : public ::testing::TestWithParam<Left> {};

TEST_P(ShapedLeaves, ToTheParser) {
  const std::string written =
      WrittenAnswer(TServerAnswer{"PD94bWw+", TCompression::c_Base64, "fs-1", "PX"});
  ASSERT_TRUE(ShapedReadsAsTheParser<TServerAnswer>(written));
  std::string changed = written;
  ASSERT_NE(changed.find(GetParam().from), std::string::npos) << GetParam().from;
  changed.replace(changed.find(GetParam().from), GetParam().from.size(), GetParam().to);
  ShapedCall call;
  TServerAnswer answer;
  std::optional<SoapText> text;
  try {
    text.emplace(std::move(changed));
  } catch (const SoapReadError&) {
    return;  // refused before any reading
  }
  EXPECT_FALSE(ReadShapedRecord(text->View(), call, answer)) << text->View();
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ShapedLeaves,
    ::testing::Values(
        Left{"Header", "<SOAP-ENV:Body",
             "<SOAP-ENV:Header><h:T xmlns:h=\"urn:h\" SOAP-ENV:mustUnderstand=\"1\"/>"
             "</SOAP-ENV:Header><SOAP-ENV:Body"},
        Left{"Fault",
             "<NS1:StructuresResponse xmlns:NS1=\"urn:SendStructuresInfoIntf-IStructuresInfo\">",
             "<NS1:Fault xmlns:NS1=\"http://schemas.xmlsoap.org/soap/envelope/\">"},
        Left{"EntityReference", ">fs-1<", ">fs&amp;1<"},
        Left{"CharacterReference", ">fs-1<", ">fs&#65;1<"},
        Left{"CarriageReturn", ">fs-1<", ">fs\r\n1<"},
        Left{"CdataSection", ">fs-1<", "><![CDATA[fs-1]]><"},
        Left{"Comment", "</NS1:StructuresResponse>", "</NS1:StructuresResponse><!-- c -->"},
        Left{"ProcessingInstruction", "<IDRequest", "<?pi x?><IDRequest"},
        Left{"NilProperty", "<PXInfo xsi:type=\"xsd:string\">PX</PXInfo>",
             "<PXInfo xsi:nil=\"true\"/>"},
        Left{"NilRecord", "id=\"1\"", "id=\"1\" xsi:nil=\"true\""},
        Left{"ReferenceOnFromTheRecord", "id=\"1\"", "id=\"1\" href=\"#2\""},
        Left{"ReferenceWithoutTarget", "href=\"#1\"", "href=\"#2\""},
        Left{"ReferenceOutsideTheMessage", "href=\"#1\"", "href=\"http://x/#1\""},
        Left{"InlineRecord", "<return href=\"#1\"/>", "<return><IDRequest>x</IDRequest></return>"},
        Left{"OperationCarriesTheId", "<NS1:StructuresResponse ",
             "<NS1:StructuresResponse id=\"1\" "},
        Left{"SecondAccessor", "<return href=\"#1\"/>", "<return href=\"#1\"/><more href=\"#1\"/>"},
        Left{"ElementInAProperty", ">fs-1<", "><b>fs-1</b><"},
        Left{"AttributeOnAProperty", "<IDRequest xsi:type", "<IDRequest id=\"9\" xsi:type"},
        Left{"UnknownEnumerationName", ">c_Base64<", ">c_Base64_Other<"},
        Left{"InvalidUtf8", ">fs-1<", ">fs\xC3(1<"},
        Left{"ControlCharacter", ">fs-1<",
             ">fs\x01"
             "1<"},
        Left{"ReferenceInANamespace", "\"urn:PlexaServicesIntf\"", "\"urn:Plexa&amp;Intf\""},
        Left{"NulInAnAttribute", "\"urn:PlexaServicesIntf\"",
             std::string("\"urn:Plexa\0Intf\"", sizeof("\"urn:Plexa\0Intf\"") - 1)},
        Left{"SecondBodyEntry", "</NS2:TServerAnswer>", "</NS2:TServerAnswer><X/>"},
        Left{"TextInTheBody", "</NS2:TServerAnswer>", "</NS2:TServerAnswer>text"},
        Left{"AfterTheEnvelope", "</SOAP-ENV:Envelope>", "</SOAP-ENV:Envelope><x/>"},
        Left{"Truncated", "</SOAP-ENV:Body></SOAP-ENV:Envelope>", "</SOAP-ENV:Bo"},
        Left{"MismatchedEndTag", "</IDRequest>", "</IDRequestX>"},
        Left{"Soap12Envelope", "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"",
             "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\""},
        Left{"NameOutsideAscii", "<IDRequest", "<IDRéquest"},
        Left{"SpaceBeforeAnEndTagsClose", "</IDRequest>", "</IDRequest >"}),
    [](const auto& info) { return std::string(info.param.name); });

// The text's own search for NUL characters is left to the shaped reading: a NUL at any byte
// of a message it would take, our own or another stack's (with a declaration of its own),
// makes it leave the message, and the parser then refuses it for that NUL, as it refused
// the text before any reading.
TEST(ShapedRecord, ANulAnywhereIsLeftToTheParserWhichRefusesIt) {
  const std::vector<std::string> messages = {
      WrittenRequest(SampleRequest()),
      WrittenAnswer(TServerAnswer{"PD94bWw+", TCompression::c_Base64, "fs-1", "PX"}),
      "<?xml version=\"1.0\" standalone=\"yes\"?>\n" + OtherStackAnswer(kWrittenPacket),
  };
  for (std::size_t m = 0; m < messages.size(); ++m) {
    ASSERT_TRUE(ShapedReadsAsTheParser<TServerAnswer>(messages[m]) ||
                ShapedReadsAsTheParser<TClientRequest>(messages[m]))
        << "message " << m << " is not one the shaped reading takes";
    for (std::size_t at = 0; at <= messages[m].size(); ++at) {
      SCOPED_TRACE("message " + std::to_string(m) + ", NUL at " + std::to_string(at));
      std::string xml = messages[m];
      xml.insert(at, 1, '\0');
      try {
        const SoapText text{std::string(xml)};
        ShapedCall call;
        TClientRequest request;
        TServerAnswer answer;
        ASSERT_FALSE(ReadShapedRecord(text.View(), call, request));
        ASSERT_FALSE(ReadShapedRecord(text.View(), call, answer));
        const SoapMessage parsed{SoapText{std::move(xml)}};
        ADD_FAILURE() << "parsed";
      } catch (const SoapReadError& e) {
        // Within the first four bytes it makes the text read as UTF-16 or a 32-bit encoding.
        if (at >= 4) {
          EXPECT_NE(std::string(e.what()).find("NUL"), std::string::npos) << e.what();
        }
      }
    }
  }
}

HttpReply Reply(int status, std::string body) {
  return HttpReply{status, status == 200 ? "OK" : "Internal Server Error",
                   "text/xml; charset=\"utf-8\"", std::move(body)};
}

TEST(ShapedRecord, AnAnswerOnlyCountsWithStatus200) {
  const std::string written =
      WrittenAnswer(TServerAnswer{"PD94bWw+", TCompression::c_Base64_LZ, "fs-1", "PX"});
  const std::unique_ptr<TServerAnswer> read =
      SoapAnswerRecordOf(Reply(200, written), "http://fs.example/soap");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->IDRequest, "fs-1");
  EXPECT_EQ(read->Compression, TCompression::c_Base64_LZ);
  // The same answer with status 500 is a failed call, and a fault is the fault it carries.
  EXPECT_THROW(SoapAnswerRecordOf(Reply(500, written), "http://fs.example/soap"),
               SoapTransportError);
  try {
    SoapAnswerRecordOf(Reply(500, WriteSoapFault("SOAP-ENV:Server", "it broke")), "x");
    ADD_FAILURE() << "a fault was read as an answer";
  } catch (const SoapFault& f) {
    EXPECT_EQ(f.FaultString, "it broke");
  }
}

}  // namespace
}  // namespace px
