// The envelope codec: the exact shape we write, and what we read from ourselves and others.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "HostileInputs.h"
#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"
#include "xml/XmlDocument.h"
#include "xml/XmlErrors.h"

namespace px {
namespace {

// Pins the SOAP codec from both sides: the writer's output is compared character for character
// with literal envelopes, and the reader is given that output, envelopes in other stacks' shapes
// and malformed ones. Writer tests queue parameters with the Add calls and then take the text from
// Finish. Reader tests construct a SoapMessage, which is where a bad envelope throws, and then
// look parameters up by name. For text read in place, a second reading from a copy serves as the
// reference, so the two ways of reading must agree even on the error text.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\">"
    "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
const std::string kTail = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

// A writer built without a style argument produces the encoded shape: the parameter is an empty
// element with href="#1", and the record follows the operation element as its sibling inside Body,
// carrying id="1".
TEST(SoapWriter, AnswerResponseHasTheMultiRefShape) {
  // The initializer follows the struct's field order, which is also the expected element order.
  // Three of the four fields are strings, so swapping two of them in the struct would still
  // compile; the literal below catches it.
  TServerAnswer a{"PD94bWw+", TCompression::c_Base64_ZLib, "id-7", "PXINFO"};
  SoapMessageWriter w("SetClientRequestResponse", kOrvexNamespace);
  w.AddRecord("return", &a);
  EXPECT_EQ(w.Finish(),
            kHead +
                "<NS1:SetClientRequestResponse xmlns:NS1=\"urn:PlexaServicesIntf-OrvexPlexaWS\">"
                "<return href=\"#1\"/></NS1:SetClientRequestResponse>"
                "<NS2:TServerAnswer id=\"1\" xsi:type=\"NS2:TServerAnswer\" "
                "xmlns:NS2=\"urn:PlexaServicesIntf\">"
                "<XMLDataPacket xsi:type=\"xsd:string\">PD94bWw+</XMLDataPacket>"
                "<Compression xsi:type=\"NS2:TCompression\">c_Base64_ZLib</Compression>"
                "<IDRequest xsi:type=\"xsd:string\">id-7</IDRequest>"
                "<PXInfo xsi:type=\"xsd:string\">PXINFO</PXInfo>"
                "</NS2:TServerAnswer>" +
                kTail);
}

// Element order is part of the contract here, so the whole text is compared rather than searched.
// Enumerations are written by member name, with a type in the record's namespace (NS2), not as
// numbers or xsd strings.
TEST(SoapWriter, StructuresRequestListsClientActionFirstAndFSGUIDLast) {
  TClientRequest r;
  // Not the first member, caRead, which is what the reader gives for a missing value. A writer
  // that ignored the field and wrote a default would therefore fail, and the same goes for
  // c_Base64_LZ below.
  r.ClientAction = TClientAction::ca2pRollback;
  r.StructureName = "S";
  r.XMLDataPacket = "X";
  r.Compression = TCompression::c_Base64_LZ;
  r.IDRequest = "I";
  r.PXInfo = "P";
  r.FSGUID = "G";
  SoapMessageWriter w("Structures", kStructuresInfoNamespace);
  w.AddRecord("ClientRequest", &r);
  EXPECT_EQ(w.Finish(),
            kHead +
                "<NS1:Structures xmlns:NS1=\"urn:SendStructuresInfoIntf-IStructuresInfo\">"
                "<ClientRequest href=\"#1\"/></NS1:Structures>"
                "<NS2:TClientRequest id=\"1\" xsi:type=\"NS2:TClientRequest\" "
                "xmlns:NS2=\"urn:PlexaServicesIntf\">"
                "<ClientAction xsi:type=\"NS2:TClientAction\">ca2pRollback</ClientAction>"
                "<StructureName xsi:type=\"xsd:string\">S</StructureName>"
                "<XMLDataPacket xsi:type=\"xsd:string\">X</XMLDataPacket>"
                "<Compression xsi:type=\"NS2:TCompression\">c_Base64_LZ</Compression>"
                "<IDRequest xsi:type=\"xsd:string\">I</IDRequest>"
                "<PXInfo xsi:type=\"xsd:string\">P</PXInfo>"
                "<FSGUID xsi:type=\"xsd:string\">G</FSGUID>"
                "</NS2:TClientRequest>" +
                kTail);
}

// pxdesk's contract has no FSGUID: its forwarded requests leave it out in both styles, and
// everything else is written as in the broker's.
TEST(SoapWriter, DeskEditionLeavesFSGUIDOut) {
  TClientRequest r;
  r.StructureName = "S";
  r.FSGUID = "G";
  for (const SoapStyle style : {SoapStyle::Encoded, SoapStyle::Literal}) {
    // No edition argument: the default contract is the one that has FSGUID, as the first
    // expectation in this loop checks.
    SoapMessageWriter broker("Structures", kStructuresInfoNamespace, style);
    broker.AddRecord("ClientRequest", &r);
    SoapMessageWriter desk("Structures", kStructuresInfoNamespace, style, ContractEdition::kDesk);
    desk.AddRecord("ClientRequest", &r);
    const std::string with = broker.Finish(), without = desk.Finish();
    EXPECT_NE(with.find("<FSGUID"), std::string::npos);
    EXPECT_EQ(without.find("FSGUID"), std::string::npos) << without;
    // "</FSGUID>" is 9 characters long, so end is the first position after the element. Cutting
    // [at, end) out of the broker's text must leave the desk's text exactly, which also rules out
    // any other difference between the editions.
    const size_t at = with.find("<FSGUID"), end = with.find("</FSGUID>") + 9;
    EXPECT_EQ(with.substr(0, at) + with.substr(end), without);
  }
}

// A forwarded call is written from the client's record with the broker's stamp in place of
// its PXInfo: exactly the message of a copy that carries the stamp, in either style and
// edition, and the stamp's text checked like the record's own.
TEST(SoapWriter, ARecordWithItsPXInfoReplacedIsWrittenAsACopyCarryingIt) {
  TClientRequest r;
  r.StructureName = "S";
  r.XMLDataPacket = "PD94bWw+ & <x>";
  r.PXInfo = "the client's own";
  r.FSGUID = "G";
  // The space, '<', '&' and '>' make the stamp go through escaping. A stamp pasted into the output
  // raw would differ from the copy's text.
  const std::string stamp = "U1RBTVA= <&>";
  TClientRequest copy = r;
  // The record keeps "the client's own" while the copy gets the stamp, so a writer that fell back
  // to the record's PXInfo would produce a different message.
  copy.PXInfo = stamp;
  for (const SoapStyle style : {SoapStyle::Encoded, SoapStyle::Literal}) {
    for (const ContractEdition edition : {ContractEdition::kBroker, ContractEdition::kDesk}) {
      SoapMessageWriter replaced("Structures", kStructuresInfoNamespace, style, edition);
      replaced.AddRecordByReference("ClientRequest", &r, stamp);
      SoapMessageWriter copied("Structures", kStructuresInfoNamespace, style, edition);
      copied.AddRecord("ClientRequest", &copy);
      EXPECT_EQ(replaced.Finish(), copied.Finish());
    }
  }
  SoapMessageWriter bad("Structures", kStructuresInfoNamespace);
  // Adding the record does not throw; the replaced text is checked when Finish writes it.
  // AddString is different and refuses bad text at the call itself, as RefusesTextXmlCannotCarry
  // shows. A caller must be ready for the exception at both places.
  bad.AddRecordByReference("ClientRequest", &r, std::string_view("a\x01z"));
  EXPECT_THROW(bad.Finish(), SoapEncodingError);
}

// Simple parameters are written inline in the order they were added, with no href and no separate
// record after the operation.
TEST(SoapWriter, CertificateResponseNilAnswerAndEscaping) {
  SoapMessageWriter cert("GetCertificateResponse", kOrvexNamespace);
  cert.AddInt("return", 0);
  // A parser turns a literal CR LF into LF, so the CR has to be written as &#13; to survive, while
  // the LF may stay raw. Quotes need no escaping in element text and are expected unchanged.
  cert.AddString("RootCert", "-----BEGIN\r\nA&B<C>\"'");
  // An empty string is written as a start and end tag, which keeps it distinct from the xsi:nil
  // form used for a null record.
  cert.AddString("CertFile", "");
  EXPECT_EQ(cert.Finish(),
            kHead +
                "<NS1:GetCertificateResponse xmlns:NS1=\"urn:PlexaServicesIntf-OrvexPlexaWS\">"
                "<return xsi:type=\"xsd:int\">0</return>"
                "<RootCert xsi:type=\"xsd:string\">-----BEGIN&#13;\nA&amp;B&lt;C&gt;\"'</RootCert>"
                "<CertFile xsi:type=\"xsd:string\"></CertFile>"
                "</NS1:GetCertificateResponse>" +
                kTail);

  SoapMessageWriter nil("RemoveFSResponse", kOrvexNamespace);
  // The cast names the record type, which a bare nullptr cannot do. A null record becomes xsi:nil
  // on the parameter element itself, with no href and nothing written after the operation.
  nil.AddRecord("return", static_cast<const TServerAnswer*>(nullptr));
  EXPECT_EQ(nil.Finish(),
            kHead +
                "<NS1:RemoveFSResponse xmlns:NS1=\"urn:PlexaServicesIntf-OrvexPlexaWS\">"
                "<return xsi:nil=\"true\"/></NS1:RemoveFSResponse>" +
                kTail);
}

// Refusing while writing keeps a peer from receiving an envelope its parser would reject as a
// whole.
TEST(SoapWriter, RefusesTextXmlCannotCarry) {
  // In order: a control character, an embedded NUL, a lead byte without its continuation, an
  // overlong form of '/', an encoded surrogate and the noncharacter U+FFFF. The NUL case passes
  // its length, 3, because a string built from the literal alone would end after the 'a'.
  for (std::string bad :
       {std::string("a\x01z"), std::string("a\0z", 3), std::string("\xC3"), std::string("\xC0\xAF"),
        std::string("\xED\xA0\x80"), std::string("\xEF\xBF\xBF")}) {
    SoapMessageWriter w("Op", "urn:x");
    EXPECT_THROW(w.AddString("s", bad), SoapEncodingError) << testing::PrintToString(bad);
  }
  // A fault is always writable: what XML cannot carry becomes '?'.
  const SoapMessage fault(WriteSoapFault("SOAP-ENV:Server", std::string("bad\x01\xC3 <x>", 9)));
  // Two bytes were replaced, one '?' for each: 0x01, and 0xC3, which is followed by a space
  // instead of a continuation byte. The <x> was escaped on writing and comes back as plain text.
  EXPECT_EQ(fault.FaultString(), "bad?? <x>");
}

// Three records and a null travel in one message, so each parameter has to find its own record
// through its href; a mix-up of ids would show as wrong fields.
TEST(SoapCodec, RecordsSurviveAWriteAndARead) {
  // Gathers what a codec tends to lose: spaces at both ends, non-ASCII letters, markup characters,
  // "]]>", which may not stand literally in element text, and a CR LF, which would come back as LF
  // if the CR were written raw.
  const std::string tricky = "  Ünïcødé кириллица <a b=\"c\"> & ]]> \r\n\t end  ";
  TFeatureServer fs{"n",
                    "{GUID}",
                    tricky,
                    "http://h/wsdl",
                    "",
                    "port",
                    "svc",
                    "<STRUCTURES/>",
                    TCompression::c_Base64_ZLib,
                    "req"};
  TClientRequest cr{TClientAction::ca2pUpdateOrInsert,
                    "name",
                    tricky,
                    TCompression::c_Base64_LZ,
                    "id",
                    "",
                    "fsguid"};
  // An empty IDRequest and a PXInfo of three spaces sit side by side, so a reader that trimmed
  // strings would turn the second into the first.
  TServerAnswer sa{tricky, TCompression::c_Base64_LZ, "", "   "};

  SoapMessageWriter w("Op", "urn:x");
  w.AddRecord("A", &fs);
  w.AddRecord("B", &cr);
  w.AddRecord("C", &sa);
  w.AddRecord("D", static_cast<const TClientRequest*>(nullptr));
  const SoapMessage m(w.Finish());

  const auto fs2 = m.ReadRecord<TFeatureServer>(m.Param("A"));
  ASSERT_TRUE(fs2);
  // Walking the layout table compares every string property, including ones added later. Str is a
  // pointer to a member and is null for a property that is not a string, so Compression gets its
  // own check after the loop.
  for (const auto& p : RecordLayout<TFeatureServer>::Props) {
    if (p.Str) {
      EXPECT_EQ((*fs2).*p.Str, fs.*p.Str) << p.Name;
    }
  }
  EXPECT_EQ(fs2->Compression, TCompression::c_Base64_ZLib);

  const auto cr2 = m.ReadRecord<TClientRequest>(m.Param("B"));
  ASSERT_TRUE(cr2);
  EXPECT_EQ(cr2->ClientAction, cr.ClientAction);
  EXPECT_EQ(cr2->StructureName, cr.StructureName);
  EXPECT_EQ(cr2->XMLDataPacket, tricky);
  EXPECT_EQ(cr2->Compression, cr.Compression);
  EXPECT_EQ(cr2->IDRequest, cr.IDRequest);
  EXPECT_EQ(cr2->PXInfo, "");
  EXPECT_EQ(cr2->FSGUID, cr.FSGUID);

  const auto sa2 = m.ReadRecord<TServerAnswer>(m.Param("C"));
  ASSERT_TRUE(sa2);
  EXPECT_EQ(sa2->XMLDataPacket, tricky);
  EXPECT_EQ(sa2->Compression, TCompression::c_Base64_LZ);
  EXPECT_EQ(sa2->PXInfo, "   ");

  // A nil parameter and an absent one both read as a null pointer, and looking up an absent name
  // does not throw. A caller that must tell the two apart cannot do it from ReadRecord's result.
  EXPECT_EQ(m.ReadRecord<TClientRequest>(m.Param("D")), nullptr);
  EXPECT_EQ(m.ReadRecord<TClientRequest>(m.Param("Missing")), nullptr);
}

// Envelopes as other SOAP 1.1 stacks write them; each must read as the same record.
struct ForeignCase {
  // Also becomes the last part of the test's name, so it must be unique in the table and use only
  // letters, digits and underscores.
  const char* Name;
  const char* Xml;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ForeignCase.
void PrintTo(const ForeignCase& c, std::ostream* os) {
  *os << c.Name;
}

// The cases vary what SOAP 1.1 leaves open: prefixes, default namespaces, order of fields, missing
// types, an unknown element, CDATA against escaped text, spaces round an enumeration, three
// schema-instance namespaces, null against nil, and hrefs on the record or on single strings, with
// the target after or before the reference. The operation's namespace varies too ("urn:any"), and
// the reader is expected to accept it.
const ForeignCase kForeign[] = {
    {"InlineOtherPrefixes",
     R"(<?xml version="1.0"?>
<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"
  xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:i="http://www.w3.org/2001/XMLSchema-instance">
 <soapenv:Header><h:Trace xmlns:h="urn:h">1</h:Trace></soapenv:Header>
 <soapenv:Body>
  <m:SetClientRequest xmlns:m="urn:PlexaServicesIntf-OrvexPlexaWS">
   <Value i:type="q:TClientRequest" xmlns:q="urn:PlexaServicesIntf">
    <FSGUID i:type="xs:string">G</FSGUID>
    <Unknown>ignored</Unknown>
    <ClientAction i:type="q:TClientAction">ca2pCommit</ClientAction>
    <XMLDataPacket i:type="xs:string">&lt;x/&gt;</XMLDataPacket>
    <Compression>c_Base64_LZ</Compression>
    <IDRequest>id</IDRequest>
   </Value>
  </m:SetClientRequest>
 </soapenv:Body>
</soapenv:Envelope>)"},
    {"DefaultNamespacesNoTypes",
     R"(<Envelope xmlns="http://schemas.xmlsoap.org/soap/envelope/"><Body>
<SetClientRequest xmlns="urn:PlexaServicesIntf-OrvexPlexaWS"><Value>
<ClientAction>ca2pCommit</ClientAction><XMLDataPacket><![CDATA[<x/>]]></XMLDataPacket>
<Compression> c_Base64_LZ </Compression><IDRequest>id</IDRequest><FSGUID>G</FSGUID>
</Value></SetClientRequest></Body></Envelope>)"},
    {"Schema1999WithNullAndHrefLater",
     R"(<S:Envelope xmlns:S="http://schemas.xmlsoap.org/soap/envelope/"
  xmlns:xsd="http://www.w3.org/1999/XMLSchema" xmlns:xsi="http://www.w3.org/1999/XMLSchema-instance">
<S:Body><ns1:SetClientRequest xmlns:ns1="urn:any"><Value href="#r"/></ns1:SetClientRequest>
<multiRef id="r"><ClientAction xsi:type="xsd:string">ca2pCommit</ClientAction>
<XMLDataPacket href="#p"/><PXInfo xsi:null="1"/><Compression>c_Base64_LZ</Compression>
<IDRequest xsi:type="xsd:string">id</IDRequest><FSGUID>G</FSGUID></multiRef>
<multiRef id="p" xsi:type="xsd:string">&lt;x/&gt;</multiRef></S:Body></S:Envelope>)"},
    {"Schema2000HrefEarlier",
     R"(<e:Envelope xmlns:e="http://schemas.xmlsoap.org/soap/envelope/"
  xmlns:y="http://www.w3.org/2000/10/XMLSchema-instance"><e:Body>
<o:SetClientRequest xmlns:o="urn:PlexaServicesIntf-OrvexPlexaWS"><Value href="#2"/></o:SetClientRequest>
<s id="1">&lt;x/&gt;</s><s id="g">G</s>
<r id="2"><ClientAction>ca2pCommit</ClientAction><XMLDataPacket href="#1"/><FSGUID href="#g"/>
<Compression>c_Base64_LZ</Compression><IDRequest>id</IDRequest><PXInfo y:nil="true"/></r>
</e:Body></e:Envelope>)"},
};

class ForeignShapes : public testing::TestWithParam<ForeignCase> {};

TEST_P(ForeignShapes, ReadAsTheSameRecord) {
  // GetParam().Xml is read through the copying constructor; the in-place reading has its own tests
  // further down.
  const SoapMessage m(GetParam().Xml);
  EXPECT_EQ(m.Operation(), "SetClientRequest");
  const auto r = m.ReadRecord<TClientRequest>(m.Param("Value"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ClientAction, TClientAction::ca2pCommit);
  EXPECT_EQ(r->StructureName, "");  // missing reads as empty
  EXPECT_EQ(r->XMLDataPacket, "<x/>");
  EXPECT_EQ(r->Compression, TCompression::c_Base64_LZ);
  EXPECT_EQ(r->IDRequest, "id");
  // Two routes lead here: the first two cases leave PXInfo out, and the last two send it marked
  // null or nil. Both must give an empty string.
  EXPECT_EQ(r->PXInfo, "");
  EXPECT_EQ(r->FSGUID, "G");
}

// The lambda puts the case's name in the test name, for example
// Stacks/ForeignShapes.ReadAsTheSameRecord/InlineOtherPrefixes, so one case can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(Stacks, ForeignShapes, testing::ValuesIn(kForeign),
                         [](const auto& info) { return std::string(info.param.Name); });

// ClientAction is absent and Compression is present but empty, and both fall back without an
// error. A value that is there but unknown is refused instead, see
// BadValuesInsideAReadableEnvelope.
TEST(SoapReader, MissingEnumerationsReadAsTheFirstMember) {
  const SoapMessage m(
      R"(<E:Envelope xmlns:E="http://schemas.xmlsoap.org/soap/envelope/"><E:Body><Op>
<Value><IDRequest>x</IDRequest><Compression></Compression></Value></Op></E:Body></E:Envelope>)");
  const auto r = m.ReadRecord<TClientRequest>(m.Param("Value"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ClientAction, TClientAction::caRead);
  EXPECT_EQ(r->Compression, TCompression::c_Base64);
  EXPECT_EQ(r->IDRequest, "x");
}

// Result takes the element called return even when another stands before it, hence 7 and not 1.
// Some stacks generate the name, and then the lone child of the response is the result.
TEST(SoapReader, ResultAccessorAndFaults) {
  const SoapMessage named(
      R"(<E:Envelope xmlns:E="http://schemas.xmlsoap.org/soap/envelope/"><E:Body><OpResponse>
<first>1</first><return>7</return></OpResponse></E:Body></E:Envelope>)");
  EXPECT_EQ(named.ReadInt(named.Result()), 7);
  const SoapMessage unnamed(
      R"(<E:Envelope xmlns:E="http://schemas.xmlsoap.org/soap/envelope/"><E:Body><OpResponse>
<s-gensym3> -12 </s-gensym3></OpResponse></E:Body></E:Envelope>)");
  // Spaces round a number are accepted, but characters after its digits are not: "12x" is refused
  // in BadValuesInsideAReadableEnvelope.
  EXPECT_EQ(unnamed.ReadInt(unnamed.Result()), -12);
  EXPECT_FALSE(unnamed.IsFault());

  const SoapMessage fault(
      R"(<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>
<soap:Fault><faultcode>soap:Server</faultcode><faultstring>It broke &amp; stayed broken</faultstring>
</soap:Fault></soap:Body></soap:Envelope>)");
  EXPECT_TRUE(fault.IsFault());
  // The code is handed over as written, prefix included. Code that compares it must allow for
  // prefixes other than SOAP-ENV.
  EXPECT_EQ(fault.FaultCode(), "soap:Server");
  EXPECT_EQ(fault.FaultString(), "It broke & stayed broken");
}

// Messages that must be refused with a reason, never crash or hang.
struct BadCase {
  const char* Name;
  // A std::string and not a char pointer, because several cases contain NUL bytes and need their
  // length.
  std::string Xml;
  // A part of the expected message, not the whole of it, so the wording around it may change.
  const char* Reason;
};

void PrintTo(const BadCase& c, std::ostream* os) {
  *os << c.Name;
}

// Builds well-formed XML, so the depth alone can be the cause of a refusal. Envelope, Body and Op
// add three levels: Nested(100000) opens 100003 elements, enough to exhaust the stack of a parser
// that recursed without a limit.
std::string Nested(int depth) {
  std::string s = "<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\"><E:Body><Op>";
  for (int i = 0; i < depth; ++i) s += "<a>";
  for (int i = 0; i < depth; ++i) s += "</a>";
  return s + "</Op></E:Body></E:Envelope>";
}

// Has no XML declaration, so a case can put its own prolog or DOCTYPE in front.
const std::string kEnvOpen =
    "<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\"><E:Body>";
const std::string kEnvClose = "</E:Body></E:Envelope>";

// A DOCTYPE is refused for being there, whatever it declares, so no entity gets expanded or
// fetched. BillionLaughs puts a declaration and a comment before it, so looking at the first
// characters of the text is not enough to find it.
std::vector<BadCase> BadCases() {
  // A UTF-32 little-endian mark starts with the two bytes of the UTF-16 one (FF FE), so the reader
  // has to look at four bytes before settling on UTF-16. In Utf16OddLength, 7 bytes less the 2 of
  // the mark leave 5, which is not a whole number of two-byte units.
  return {
      {"Empty", "", "malformed XML"},
      {"NotXml", "hello", "malformed XML"},
      {"Truncated", kEnvOpen + "<Op><Value><IDRequest>x</IDRe", "malformed XML"},
      {"NotAnEnvelope", "<html><body/></html>", "not a SOAP envelope"},
      {"Soap12",
       R"(<E:Envelope xmlns:E="http://www.w3.org/2003/05/soap-envelope"><E:Body/></E:Envelope>)",
       "not a SOAP 1.1 envelope"},
      {"NoBody", R"(<E:Envelope xmlns:E="http://schemas.xmlsoap.org/soap/envelope/"/>)", "no Body"},
      {"EmptyBody", kEnvOpen + kEnvClose, "Body is empty"},
      {"DeepNesting", Nested(100000), "nesting deeper"},
      {"BillionLaughs",
       "<?xml version=\"1.0\"?>\n<!-- c --><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
       "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">]>" +
           kEnvOpen + "<Op><s>&lol2;</s></Op>" + kEnvClose,
       "DOCTYPE"},
      {"ExternalEntity",
       "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" + kEnvOpen + "<Op>&e;</Op>" +
           kEnvClose,
       "DOCTYPE"},
      {"Utf32", std::string("\xFF\xFE\0\0<\0\0\0E\0\0\0", 12), "only UTF-8, UTF-16 and 8-bit"},
      {"Utf32BigEndian", std::string("\0\0\xFE\xFF\0\0\0<", 8), "only UTF-8, UTF-16 and 8-bit"},
      // UTF-16 is read, and a document cut short in it is as malformed as in UTF-8.
      {"Utf16CutShort", std::string("\xFF\xFE<\0E\0", 6), "malformed XML"},
      {"Utf16OddLength", std::string("\xFF\xFE<\0E\0:", 7), "not valid UTF-16LE text"},
      // XML cannot carry U+0000; the parser would read a NUL as the end of the text.
      {"NulBeforeTheLastTag", kEnvOpen + "<Op/></E:Body></E:Envelope" + std::string(8, '\0') + ">",
       "NUL"},
      {"NulInAValue", kEnvOpen + "<Op><s>a" + std::string(1, '\0') + "b</s></Op>" + kEnvClose,
       "NUL"},
  };
}

class BadMessages : public testing::TestWithParam<BadCase> {};

// Read from a copy and in place (the server's way): both refuse, for the same reason.
TEST_P(BadMessages, AreRefusedWithAReason) {
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "copy");
    try {
      if (inPlace) {
        // The parameter is const and shared by both rounds, so the message is given a fresh string
        // to take over.
        SoapMessage m(std::string(GetParam().Xml), SoapMessage::OwnBuffer{});
      } else {
        SoapMessage m(GetParam().Xml);
      }
      // Records the failure without leaving the test, so the second way of reading is still tried.
      // An exception of another type is not caught here and fails the test.
      ADD_FAILURE() << "accepted";
    } catch (const SoapReadError& e) {
      EXPECT_NE(std::string(e.what()).find(GetParam().Reason), std::string::npos) << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Reader, BadMessages, testing::ValuesIn(BadCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(SoapReader, BadValuesInsideAReadableEnvelope) {
  // Parsing and reading both happen inside the lambda, so EXPECT_THROW covers either. The message
  // is gone when the lambda returns, and the record returned has to stand on its own.
  auto readValue = [](const std::string& inner) {
    const SoapMessage m(kEnvOpen + inner + kEnvClose);
    return m.ReadRecord<TClientRequest>(m.Param("Value"));
  };
  // Enumeration names are matched with their case: c_Base64 exists, c_base64 does not. Numbers are
  // not taken in place of names either.
  EXPECT_THROW(readValue("<Op><Value><Compression>c_base64</Compression></Value></Op>"),
               SoapReadError);
  EXPECT_THROW(readValue("<Op><Value><ClientAction>2</ClientAction></Value></Op>"), SoapReadError);
  // a points to b and b back to a. Following hrefs without a limit or a record of visited ids
  // would never end; the next case is the shortest such loop, an element pointing to itself.
  EXPECT_THROW(readValue("<Op><Value href=\"#a\"/></Op><x id=\"a\" href=\"#b\"/><x id=\"b\" "
                         "href=\"#a\"/>"),
               SoapReadError);
  EXPECT_THROW(readValue("<Op><Value href=\"#self\"/></Op><x id=\"self\" href=\"#self\"/>"),
               SoapReadError);
  // A reference without a target is an error, unlike an absent parameter, which reads as null.
  EXPECT_THROW(readValue("<Op><Value href=\"#nowhere\"/></Op>"), SoapReadError);

  const SoapMessage m(kEnvOpen + "<Op><n>12x</n></Op>" + kEnvClose);
  EXPECT_THROW(m.ReadInt(m.Param("n")), SoapReadError);
}

size_t ReadingSteps(int n) {
  // The same message goes through the header check, the operation name and a record read, so the
  // count returned at the end includes the lookups made by each of them.
  const SoapMessage m(test::CostlyEnvelope(n));
  EXPECT_EQ(m.MandatoryHeaderEntry(), "");
  EXPECT_EQ(m.Operation(), "SetClientRequest");
  const auto record = m.ReadRecord<TClientRequest>(m.Param("Value"));
  // EXPECT with an if, because the ASSERT macros return without a value and so cannot be used in a
  // function that returns size_t.
  EXPECT_TRUE(record);
  if (record) {
    EXPECT_EQ(record->IDRequest, "r");
  }
  return m.NamespaceSteps();
}

TEST(SoapReader, NamespaceLookupsGrowWithTheMessageNotItsSquare) {
  // The larger message may cost at most 2.2 times the smaller (small * 2 + small / 5). A search
  // that went over all earlier items for each lookup would cost about four times as much.
  const size_t small = ReadingSteps(2000);
  const size_t large = ReadingSteps(4000);
  // Every item is looked at a bounded number of times: the work doubles with the message.
  EXPECT_LE(large, small * 2 + small / 5) << small << " then " << large;
  // An absolute ceiling beside the ratio: 2000 * 4 * 8 = 64000 steps, or 32 for each unit of n.
  // Without it, a linear but wasteful search would pass.
  EXPECT_LE(small, size_t{2000} * 4 * 8) << small;
}

// An element's namespace declarations, few or many (past the few kept in a list), resolve
// the same way: a prefix declared last is found, and the first of two declarations of one
// prefix counts.
TEST(SoapReader, PrefixesResolveHoweverManyDeclarationsAnElementHas) {
  // The header entry adds three declarations of its own (h twice, and s), so it has 3, 6, 10, 11
  // and 43 in all.
  for (const int others : {0, 3, 7, 8, 40}) {
    std::string declarations;
    for (int i = 0; i < others; ++i) {
      declarations += " xmlns:p" + std::to_string(i) + "=\"urn:p" + std::to_string(i) + "\"";
    }
    // Both prefixes that matter come after the fillers. s has to resolve to the envelope
    // namespace, or mustUnderstand is not recognised and the entry does not count as mandatory.
    const SoapMessage m(
        "<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\"><E:Header><h:Auth" +
        declarations +
        " xmlns:h=\"urn:first\" xmlns:h=\"urn:second\" xmlns:s=\"http://schemas.xmlsoap.org/"
        "soap/envelope/\" s:mustUnderstand=\"1\"/></E:Header><E:Body><op/></E:Body></E:Envelope>");
    // The entry is reported as "{namespace}name". An empty string means no mandatory entry was
    // found, as in ReadingSteps.
    EXPECT_EQ(m.MandatoryHeaderEntry(), "{urn:first}Auth") << others << " other declarations";
  }
}

// Text that was read may be forwarded, and the writer refuses what XML cannot carry. Refusing it
// on reading puts the error with the message that brought it.
TEST(SoapReader, ReadTextMustBeWritableAgain) {
  auto read = [](const std::string& text) {
    const SoapMessage m(
        "<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\"><E:Body><op><s>" + text +
        "</s></op></E:Body></E:Envelope>");
    return m.ReadString(m.Param("s"));
  };
  // Tab, LF, a CR given as a reference and a three-byte character are all allowed, so the check
  // must not refuse every control character.
  EXPECT_EQ(read("a\tb\nc&#13;d \xE2\x82\xAC"), "a\tb\nc\rd \xE2\x82\xAC");
  // The markup here is plain ASCII and the forbidden character appears once the reference is
  // decoded, so the check has to look at decoded text.
  EXPECT_THROW(read("&#1;"), SoapReadError);
  EXPECT_THROW(read("x&#xFFFE;"), SoapReadError);
  EXPECT_THROW(read("\xC0\xAF"), SoapReadError);
  EXPECT_THROW(read("\xED\xA0\x80"), SoapReadError);  // a surrogate
}

TEST(SoapReader, MarkupIsCountedBeforeParsing) {
  const std::string doc = "<a x=\"1\"><b/><c/></a>";  // 4 '<' and 1 '='
  // The limit is inclusive: five counted characters pass with a limit of 5 and throw with 4.
  // Counting first bounds the nodes and attributes a parser can be made to create.
  EXPECT_NO_THROW(LoadXmlDocument(doc, 5));
  EXPECT_THROW(LoadXmlDocument(doc, 4), XmlReadError);
  // The in-place loader takes a string it may change, so it cannot be given the const doc.
  std::string copy = doc;
  EXPECT_THROW(LoadXmlDocumentInPlace(copy, 4), XmlReadError);
}

// Long plain texts (Base64 payloads) are set aside before parsing when the message owns its
// text. Wherever such a run stands in the markup, what is read must be exactly what a parse
// of a copy reads, and only element content may be set aside.
struct RunCase {
  const char* Name;
  std::string Xml;
  std::size_t SetAside;  // runs set aside when read in place
};

// Everything one reading of a message gives, or the reason it was refused.
std::string ReadAll(const SoapMessage& m) {
  std::string out = "op=" + std::string(m.Operation());
  // Each reading is caught on its own, and its error text becomes the value after a '!'. One
  // failing field then does not hide the others, and two readings can be compared as plain
  // strings.
  auto add = [&](const char* what, auto&& read) {
    out += std::string(";") + what + "=";
    try {
      out += read();
    } catch (const SoapReadError& e) {
      out += std::string("!") + e.what();
    }
  };
  add("fault", [&] { return m.FaultCode() + "|" + m.FaultString(); });
  add("s", [&] { return m.ReadString(m.Param("s")); });
  add("value", [&] {
    const auto r = m.ReadRecord<TClientRequest>(m.Param("Value"));
    // Just the fields the run cases fill are joined; "null" marks an absent Value and cannot be
    // taken for an empty record, which gives "||".
    return r ? r->StructureName + "|" + r->XMLDataPacket + "|" + r->IDRequest : "null";
  });
  return out;
}

// The count is stored after construction has succeeded, so for a refused message the caller's
// variable keeps its initial value. An expected 0 in such a case does not show that no run was
// found.
std::string ReadAs(const std::string& xml, bool in_place, std::size_t* set_aside = nullptr) {
  try {
    if (!in_place) return ReadAll(SoapMessage(xml));
    const SoapMessage m(std::string(xml), SoapMessage::OwnBuffer{});
    if (set_aside) *set_aside = m.TextsSetAside();
    return ReadAll(m);
  } catch (const SoapReadError& e) {
    return std::string("refused: ") + e.what();
  }
}

std::vector<RunCase> RunCases() {
  const std::string p(100, 'Q');  // Base64 text
  // 104 characters, a multiple of four, using the '+', '/' and '=' that p lacks. A scanner that
  // took letters and digits alone would miss it.
  const std::string q = "QUJD" + std::string(96, '+') + "/w==";
  auto op = [](const std::string& inner) {
    return kEnvOpen + "<Op>" + inner + "</Op>" + kEnvClose;
  };
  // inner inside depth elements: the text of an <s> inside 95 of them, or an empty <s/>
  // inside 96, is as deep as a message may nest (Envelope, Body and Op hold them).
  auto nested = [](int depth, const std::string& inner) {
    // Depth counted through: three outer levels, 95 <a>, the <s> and its text make 100, and so do
    // three outer levels, 96 <a> and an empty <s/>. One more <a> in either case goes past the
    // limit.
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<a>";
    s += inner;
    for (int i = 0; i < depth; ++i) s += "</a>";
    return s;
  };
  // Two long fields and a short IDRequest: the writer's own output must give exactly two runs.
  TClientRequest request;
  request.StructureName = q;
  request.XMLDataPacket = p;
  request.IDRequest = "id-1";
  SoapMessageWriter w("SetClientRequest", "urn:x");
  w.AddRecord("Value", &request);
  // The last number is the expected count. 63 characters are too few and 100 are enough. A
  // reference or a line end needs decoding, so neither half of such a text is set aside, while
  // CDATA sections and comments split a text into runs of their own. The cases inside CDATA,
  // comments, attributes and instructions put '>' before the run and '<' after it to imitate
  // element content, so a scanner looking at those two characters alone would be fooled.
  return {
      {"RecordAsWeWriteIt", w.Finish(), 2},
      {"ShorterThanWorthIt", op("<s>" + p.substr(0, 63) + "</s>"), 0},
      {"OnlySpaces", op("<s>" + std::string(100, ' ') + "</s>"), 0},
      {"SpacesThenText", op("<s>" + std::string(10, ' ') + p + "</s>"), 1},
      {"AReference", op("<s>" + p + "&amp;" + q + "</s>"), 0},
      {"ALineEnd", op("<s>" + p + "\r\n" + q + "</s>"), 0},
      {"AfterCdata", op("<s><![CDATA[<x>&]]>" + p + "</s>"), 1},
      {"BetweenCdataSections", op("<s>" + p + "<![CDATA[]]]]><![CDATA[>]]>" + q + "</s>"), 2},
      {"InsideCdata", op("<s><![CDATA[>" + p + "<]]></s>"), 0},
      {"InsideAComment", op("<s>a<!-- >" + p + "< --></s>"), 0},
      {"AroundAComment", op("<s>" + p + "<!-- c -->" + q + "</s>"), 2},
      {"InsideAnAttribute", op("<s a='>" + p + "<' b=\"'>" + q + "<\">z</s>"), 0},
      {"InsideLongAttributes",
       op("<s a='" + std::string(21, 'x') + ">\"" + p + "<' b=\"" + std::string(37, 'y') + "'>" +
          q + "<\">" + p + "</s>"),
       1},
      {"NestedAsDeepAsAllowed", op(nested(95, "<s>" + p + "</s>")), 1},
      {"NestedTooDeep", op(nested(96, "<s>" + p + "</s>")), 0},
      {"EmptyElementAsDeepAsAllowed", op(nested(96, "<s/>") + "<s>" + p + "</s>"), 1},
      {"EmptyElementTooDeep", op(nested(97, "<s/>") + "<s>" + p + "</s>"), 0},
      {"InsideAnInstruction", op("<s><?pi >" + p + "<?>z</s>"), 0},
      {"AfterAnEmptyElement", op("<s><b/>" + p + "</s>"), 1},
      {"AfterAChildElement", op("<s><b>c</b>" + p + "</s>"), 1},
      {"OutsideTheEnvelope", op("<s>z</s>") + p, 0},
      {"AFault",
       kEnvOpen + "<E:Fault><faultcode>E:Client</faultcode><faultstring>" + p +
           "</faultstring></E:Fault>" + kEnvClose,
       1},
      {"MalformedAfterARun", op("<s>" + p + "</t>"), 0},
      {"ATagLeftOpen", op("<s>" + p + "</s"), 0},
      {"ADoctypeLater", op("<s>" + p + "</s><!DOCTYPE x>"), 0},
  };
}

void PrintTo(const RunCase& c, std::ostream* os) {
  *os << c.Name;
}

class SetAsideRuns : public testing::TestWithParam<RunCase> {};

// Both checks are needed. Equal readings alone would pass if no run were ever set aside, and the
// count alone would not notice a run put back in the wrong place.
TEST_P(SetAsideRuns, ReadAsAFullParseReadsThem) {
  std::size_t set_aside = 0;
  const std::string in_place = ReadAs(GetParam().Xml, true, &set_aside);
  EXPECT_EQ(in_place, ReadAs(GetParam().Xml, false));
  EXPECT_EQ(set_aside, GetParam().SetAside) << in_place;
}

INSTANTIATE_TEST_SUITE_P(Reader, SetAsideRuns, testing::ValuesIn(RunCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// A run set aside is checked as the parser's text would be: what XML cannot carry is
// refused, and an error's offset is where it stands in the message.
TEST(SoapReader, SetAsideRunsKeepTheChecksAndOffsets) {
  const std::string p(200, 'Q');
  // Here the run stands beside <s> as text of Op, and the forbidden character follows directly
  // after it, where a check limited to the remaining markup could miss it.
  const std::string bad = kEnvOpen + "<Op><s>" + p + "</s>" + p + "\x01</Op>" + kEnvClose;
  EXPECT_EQ(ReadAs(bad, true), ReadAs(bad, false));
  const std::string broken = kEnvOpen + "<Op><s>" + p + "</s><s>" + p + "</t></Op>" + kEnvClose;
  const std::string refused = ReadAs(broken, true);
  EXPECT_EQ(refused, ReadAs(broken, false));
  // The offset points at the name in "</t>", two characters after its '<'. Two runs of 200
  // characters come earlier, so an offset counted in a text without them would be 400 too small.
  EXPECT_NE(refused.find("at offset " + std::to_string(broken.find("</t>") + 2)), std::string::npos)
      << refused;
}

}  // namespace
}  // namespace px
