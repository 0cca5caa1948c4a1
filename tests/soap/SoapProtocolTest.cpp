// SOAP 1.1 protocol rules of our dispatch: header entries we must understand, envelopes of
// another SOAP version, and documents in an encoding other than UTF-8.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ServerCalls.h"
#include "soap/SoapDispatch.h"
#include "soap/SoapMessage.h"

namespace px {
namespace {

// Answers SetClientRequest with the structure name it was given.
class NameEcho : public OrvexPlexaWS {
 public:
  // Counts only SetClientRequest, the one operation these tests send, so a test can tell a refused
  // request from one that ran.
  int Calls = 0;
  Awaitable<AnswerPtr> SetFSAvailableStructures(const TFeatureServer&,
                                                const CallContext&) override {
    co_return nullptr;
  }
  Awaitable<AnswerPtr> RemoveFS(const std::string&, const CallContext&) override {
    co_return nullptr;
  }
  Awaitable<AnswerPtr> GetStructuresList(const CallContext&) override { co_return nullptr; }
  // The name returns as XMLDataPacket, which lets a test read from the answer how the dispatch
  // decoded the request's bytes.
  Awaitable<AnswerPtr> SetClientRequest(const TClientRequest& v, const CallContext&) override {
    ++Calls;
    co_return std::make_unique<TServerAnswer>(
        TServerAnswer{v.StructureName, TCompression::c_Base64, v.IDRequest, ""});
  }
  Awaitable<int> GetCertificate(std::string&, std::string&, const CallContext&) override {
    co_return 0;
  }
};

// A request through the dispatch of service, made to its end.
SoapResponse DispatchNow(OrvexPlexaWS& service, std::string body, std::string base) {
  // Run() returns only when the dispatch has finished, so the caller may read the service's
  // counters straight afterwards and the service need not live any longer than the call.
  SoapCallContext context;
  context.offload = test::InlineCall().offload;
  return test::Run(DispatchSoap(service, std::move(body), std::move(base), ContractEdition::kBroker,
                                std::move(context)));
}

// The prefix E is bound to the given namespace, so a header passed in must use E too; an empty
// header leaves the element out. The name is inserted without escaping or conversion: bytes in
// another encoding reach the parser as they are, but markup characters would break the envelope.
std::string Request(const std::string& envelopeNamespace, const std::string& header,
                    const std::string& name = "S") {
  return "<E:Envelope xmlns:E=\"" + envelopeNamespace + "\">" + header +
         "<E:Body><o:SetClientRequest xmlns:o=\"urn:PlexaServicesIntf-OrvexPlexaWS\"><Value>"
         "<StructureName>" +
         name + "</StructureName></Value></o:SetClientRequest></E:Body></E:Envelope>";
}

const std::string kSoap11 = "http://schemas.xmlsoap.org/soap/envelope/";

// The attributes go onto the entry as written. Their E: prefix is declared only by the envelope
// from the caller, so the result is not a document on its own.
std::string Header(const std::string& attributes) {
  return "<E:Header><t:Transaction xmlns:t=\"urn:tx\" " + attributes +
         ">5</t:Transaction></E:Header>";
}

struct ProtocolCase {
  // Becomes part of the test's name, so it must be unique within the table and consist of letters
  // and digits.
  const char* Name;
  std::string Body;
  int Status;
  const char* Code;  // "" when the call must be answered
  const char* Text;  // expected part of the faultstring
};

// GoogleTest finds this by the argument's type and prints the short name instead of the whole
// record with its envelope.
void PrintTo(const ProtocolCase& c, std::ostream* os) {
  *os << c.Name;
}

// An entry is refused when mustUnderstand is "1" in the envelope's namespace and the actor is
// absent or "next". An attribute without a prefix belongs to no namespace, so it does not count
// and the call is answered. The case with two entries shows that the check must not stop at the
// first one.
std::vector<ProtocolCase> ProtocolCases() {
  return {
      {"MustUnderstand", Request(kSoap11, Header("E:mustUnderstand=\"1\"")), 500,
       "SOAP-ENV:MustUnderstand", "Header entry {urn:tx}Transaction was not understood"},
      {"MustUnderstandForTheNextActor",
       Request(kSoap11, Header("E:mustUnderstand=\"1\" "
                               "E:actor=\"http://schemas.xmlsoap.org/soap/actor/next\"")),
       500, "SOAP-ENV:MustUnderstand", "{urn:tx}Transaction"},
      {"MustUnderstandAfterAnOptionalEntry",
       Request(kSoap11,
               "<E:Header><a:Trace xmlns:a=\"urn:a\">1</a:Trace><b:Session "
               "xmlns:b=\"urn:b\" E:mustUnderstand=\"1\"/></E:Header>"),
       500, "SOAP-ENV:MustUnderstand", "{urn:b}Session"},
      {"OptionalHeaderEntry", Request(kSoap11, Header("E:mustUnderstand=\"0\"")), 200, "", ""},
      {"HeaderEntryWithoutTheAttribute", Request(kSoap11, Header("")), 200, "", ""},
      {"MandatoryForAnotherActor",
       Request(kSoap11, Header("E:mustUnderstand=\"1\" E:actor=\"urn:some-other-node\"")), 200, "",
       ""},
      {"AttributeOutsideTheSoapNamespace", Request(kSoap11, Header("mustUnderstand=\"1\"")), 200,
       "", ""},
      {"Soap12Envelope", Request("http://www.w3.org/2003/05/soap-envelope", ""), 500,
       "SOAP-ENV:VersionMismatch", "http://www.w3.org/2003/05/soap-envelope"},
      {"EnvelopeInAnotherNamespace", Request("urn:not-soap", ""), 500, "SOAP-ENV:VersionMismatch",
       "not a SOAP 1.1 envelope"},
  };
}

class Protocol : public testing::TestWithParam<ProtocolCase> {};

TEST_P(Protocol, FaultCodeAndStatus) {
  const ProtocolCase& c = GetParam();
  NameEcho service;
  const SoapResponse r = DispatchNow(service, c.Body, "http://h");
  EXPECT_EQ(r.Status, c.Status) << r.Body;
  const SoapMessage m(r.Body);
  // Code is a char pointer; wrapping it in a string compares its text, not its address.
  if (std::string(c.Code).empty()) {
    ASSERT_FALSE(m.IsFault()) << m.FaultString();
    EXPECT_EQ(service.Calls, 1);
    return;
  }
  ASSERT_TRUE(m.IsFault()) << r.Body;
  EXPECT_EQ(m.FaultCode(), c.Code);
  EXPECT_NE(m.FaultString().find(c.Text), std::string::npos) << m.FaultString();
  // The header and version checks have to come before the operation, because a fault sent after it
  // ran would hide a change already made.
  EXPECT_EQ(service.Calls, 0) << "the operation ran although the request was refused";
}

INSTANTIATE_TEST_SUITE_P(Soap11, Protocol, testing::ValuesIn(ProtocolCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

class NoStructures : public IStructuresInfo {
 public:
  AnswerPtr Structures(const TClientRequest&) override { return nullptr; }
};

// The feature server side has its own entry point, a plain call with no coroutine to run, so the
// header rule is checked there separately.
TEST(ProtocolFeatureServerSide, RefusesAMandatoryHeaderToo) {
  NoStructures impl;
  const std::string body =
      "<E:Envelope xmlns:E=\"" + kSoap11 + "\">" + Header("E:mustUnderstand=\"1\"") +
      "<E:Body><s:Structures xmlns:s=\"urn:SendStructuresInfoIntf-IStructuresInfo\"/></E:Body>"
      "</E:Envelope>";
  const SoapResponse r = DispatchStructuresInfo(impl, body);
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(SoapMessage(r.Body).FaultCode(), "SOAP-ENV:MustUnderstand");
}

struct EncodingCase {
  const char* Name;
  std::string Declaration;  // the XML declaration, or ""
  std::string Text;         // StructureName as it is sent, in that encoding
  // Also selects the branch of the test: an empty value expects a fault, so a case cannot expect
  // an empty name to arrive.
  std::string Utf8;         // what must arrive; "" when the request must be refused
  const char* Fault;        // expected part of the faultstring when refused
};

void PrintTo(const EncodingCase& c, std::ostream* os) {
  *os << c.Name;
}

std::vector<EncodingCase> EncodingCases() {
  const auto decl = [](const char* encoding) {
    return std::string("<?xml version=\"1.0\" encoding=\"") + encoding + "\"?>\n";
  };
  // The literals are split after DF and 9F because a hex escape takes in every hex digit that
  // follows, and the "e" is one. The Latin9 row tells that encoding from Latin1: A4 must arrive as
  // E2 82 AC, where ISO-8859-1 would give C2 A4. The windows-1251 and KOI8-R rows send different
  // bytes for the same expected text.
  return {
      {"Latin1", decl("ISO-8859-1"),
       "Gr\xF6\xDF"
       "e \xE9t\xE9",
       "Gr\xC3\xB6\xC3\x9F"
       "e \xC3\xA9t\xC3\xA9",
       ""},
      {"Latin1LowerCaseSingleQuotes", "<?xml version='1.0' encoding='iso-8859-1'?>", "\xFC",
       "\xC3\xBC", ""},
      {"Windows1252", decl("windows-1252"), "\x80 \x93q\x94",
       "\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D", ""},
      {"Latin9", decl("ISO-8859-15"), "\xA4", "\xE2\x82\xAC", ""},
      {"Windows1251", decl("windows-1251"), "\xCF\xF0\xE8\xE2\xE5\xF2",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", ""},
      {"Koi8r", decl("KOI8-R"), "\xF0\xD2\xC9\xD7\xC5\xD4",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", ""},
      {"Utf8Declared", decl("UTF-8"), "\xC3\xBC", "\xC3\xBC", ""},
      {"NoDeclaration", "", "\xC3\xBC", "\xC3\xBC", ""},
      {"UnknownEncoding", decl("x-martian-7"), "a", "", "unknown encoding \"x-martian-7\""},
      {"NotAnEncodingName", decl("ISO 8859"), "a", "", "unknown encoding \"ISO 8859\""},
      {"BytesOutsideTheEncoding", decl("US-ASCII"), "\xE9", "", "not valid US-ASCII text"},
  };
}

class DeclaredEncoding : public testing::TestWithParam<EncodingCase> {};

TEST_P(DeclaredEncoding, IsReadInThatEncoding) {
  const EncodingCase& c = GetParam();
  NameEcho service;
  // The declaration must be the very first thing in the document, so it is put before the
  // envelope; an empty one leaves the parser with XML's default, UTF-8.
  const SoapResponse r = DispatchNow(service, c.Declaration + Request(kSoap11, "", c.Text), "");
  const SoapMessage m(r.Body);
  if (c.Utf8.empty()) {
    EXPECT_EQ(r.Status, 500);
    ASSERT_TRUE(m.IsFault()) << r.Body;
    // The sender is at fault here, hence the Client code, yet the HTTP status is still 500, as
    // SOAP 1.1 requires for a fault.
    EXPECT_EQ(m.FaultCode(), "SOAP-ENV:Client");
    EXPECT_NE(m.FaultString().find(c.Fault), std::string::npos) << m.FaultString();
    return;
  }
  // Stops here on a fault, which holds no answer record to read; the check on the pointer below
  // guards the dereference in the same way.
  ASSERT_EQ(r.Status, 200) << r.Body;
  const auto answer = m.ReadRecord<TServerAnswer>(m.Result());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->XMLDataPacket, c.Utf8);
}

INSTANTIATE_TEST_SUITE_P(Requests, DeclaredEncoding, testing::ValuesIn(EncodingCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace px
