// Server-side dispatch: every operation end to end through envelopes, and every way a
// request can go wrong.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "ServerCalls.h"
#include "soap/SoapDispatch.h"
#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"
#include "soap/WsdlDocuments.h"

namespace px {
namespace {

// The context of a call from peer whose blocking work runs inline.
SoapCallContext From(std::string peer = "") {
  // Only the peer and the way to hand off work are set; the remaining fields, such as the node
  // limit, keep their defaults unless a test changes them.
  SoapCallContext context;
  context.peer_host = std::move(peer);
  context.offload = test::InlineCall().offload;
  return context;
}

// A request through the dispatch of service, made to its end.
SoapResponse DispatchNow(OrvexPlexaWS& service, std::string body, std::string base = "",
                         SoapCallContext context = From()) {
  // Dispatch is a coroutine, so test::Run drives it until the response is there. The edition is
  // fixed to kBroker, which the expected port type and type system lists below depend on.
  return test::Run(DispatchSoap(service, std::move(body), std::move(base), ContractEdition::kBroker,
                                std::move(context)));
}

// Records what arrived and answers with values derived from it.
class RecordingServer : public OrvexPlexaWS {
 public:
  TFeatureServer LastFS;
  TClientRequest LastRequest;
  std::string LastGuid;
  // When set, what every operation does first (raise an error, hand work off).
  std::function<Awaitable<void>(const CallContext&)> First;
  std::string AnswerSuffix;  // appended to the answer of SetClientRequest
  std::string Admin;         // when set, the only peer that may register or remove
  int Calls = 0;             // operations that ran

  // The operations share one pattern: await Start, then record the arguments, then answer. When
  // First throws, the Last fields therefore keep their old values although the call was counted.
  Awaitable<AnswerPtr> SetFSAvailableStructures(const TFeatureServer& v,
                                                const CallContext& call) override {
    co_await Start(call);
    LastFS = v;
    // The prefix tells which operation ran, and the text behind it shows that the argument
    // arrived. Compression and id are passed back unchanged.
    co_return Answer("fs:" + v.InstanceGUID, v.Compression, v.IDRequest);
  }
  Awaitable<AnswerPtr> RemoveFS(const std::string& guid, const CallContext& call) override {
    co_await Start(call);
    LastGuid = guid;
    // The request holds nothing but the GUID, so there is no id to send back.
    co_return Answer("removed:" + guid, TCompression::c_Base64, "");
  }
  Awaitable<AnswerPtr> GetStructuresList(const CallContext& call) override {
    co_await Start(call);
    co_return Answer("<LIST/>", TCompression::c_Base64_ZLib, "list");
  }
  Awaitable<AnswerPtr> SetClientRequest(const TClientRequest& v, const CallContext& call) override {
    co_await Start(call);
    LastRequest = v;
    co_return Answer("data:" + v.StructureName + AnswerSuffix, v.Compression, v.IDRequest);
  }
  // The two strings are in-out parameters. Wrapping the incoming value proves both directions at
  // once: "r" must arrive for "ROOT(r)" to come back.
  Awaitable<int> GetCertificate(std::string& root, std::string& cert,
                                const CallContext& call) override {
    co_await Start(call);
    root = "ROOT(" + root + ")";
    cert = "CERT(" + cert + ")";
    co_return 0;
  }
  // An empty Admin accepts any peer, so tests that do not care about the address need no setup.
  // The question is not counted in Calls.
  bool AcceptsAdministration(const std::string& peer_host) override {
    return Admin.empty() || peer_host == Admin;
  }

 private:
  // Counts before First runs, so an operation that fails still counts as started. Tests use this
  // to tell a refusal ahead of the operation (0) from an error inside it (1).
  Awaitable<void> Start(const CallContext& call) {
    ++Calls;
    if (First) co_await First(call);
  }
  static AnswerPtr Answer(std::string data, TCompression c, std::string id) {
    return std::make_unique<TServerAnswer>(TServerAnswer{std::move(data), c, std::move(id), "PX"});
  }
};

class Dispatch : public testing::Test {
 protected:
  // Dispatches and reads the response back; expects 200.
  SoapMessage Call(const SoapMessageWriter& w) {
    // The base address matters for the WSDL test, which expects it in the soap:address of the
    // returned document.
    const SoapResponse r = DispatchNow(server_, w.Finish(), "http://127.0.0.1:7007");
    // A mismatch is recorded without ending the test, and the body is printed because it usually
    // holds a fault with the reason.
    EXPECT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(r.ContentType, "text/xml; charset=\"utf-8\"");
    return SoapMessage(r.Body);
  }

  RecordingServer server_;
};

TEST_F(Dispatch, RecordOperationsRoundTrip) {
  TFeatureServer fs{"type", "{T}", "{I}", "w", "u", "p", "s", "names", TCompression::c_Base64_LZ,
                    "r1"};
  // The writer takes the name of the operation and its namespace, and AddRecord names the
  // parameter. "Value" must match the name that the dispatch looks up.
  SoapMessageWriter w1("SetFSAvailableStructures", kOrvexNamespace);
  w1.AddRecord("Value", &fs);
  SoapMessage m1 = Call(w1);
  // The response element is the name of the operation with "Response" appended, in the namespace
  // of the request.
  EXPECT_EQ(m1.Operation(), "SetFSAvailableStructuresResponse");
  EXPECT_EQ(m1.OperationNamespace(), kOrvexNamespace);
  // Result finds the return element and ReadRecord turns it into a record, or into null when it is
  // nil, hence the ASSERT before the fields are used.
  auto a1 = m1.ReadRecord<TServerAnswer>(m1.Result());
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->XMLDataPacket, "fs:{I}");
  EXPECT_EQ(a1->Compression, TCompression::c_Base64_LZ);
  EXPECT_EQ(a1->IDRequest, "r1");
  // Two neighbouring string fields, the eighth and the seventh, are checked with different values,
  // so a shift in the field order would show.
  EXPECT_EQ(server_.LastFS.StructureNames, "names");
  EXPECT_EQ(server_.LastFS.Service, "s");

  TClientRequest cr{
      TClientAction::ca2pCommit, "STRUCT", "data", TCompression::c_Base64_ZLib, "r2", "px", "guid"};
  SoapMessageWriter w2("SetClientRequest", kOrvexNamespace);
  w2.AddRecord("Value", &cr);
  SoapMessage m2 = Call(w2);
  auto a2 = m2.ReadRecord<TServerAnswer>(m2.Result());
  ASSERT_TRUE(a2);
  EXPECT_EQ(a2->XMLDataPacket, "data:STRUCT");
  EXPECT_EQ(a2->Compression, TCompression::c_Base64_ZLib);
  // The fields checked here stand at both ends of the record, the enumeration first and the GUID
  // last.
  EXPECT_EQ(server_.LastRequest.ClientAction, TClientAction::ca2pCommit);
  EXPECT_EQ(server_.LastRequest.FSGUID, "guid");

  SoapMessageWriter w3("RemoveFS", kOrvexNamespace);
  w3.AddString("FSInstanceGUID", "{X}");
  SoapMessage m3 = Call(w3);
  EXPECT_EQ(m3.ReadRecord<TServerAnswer>(m3.Result())->XMLDataPacket, "removed:{X}");

  // An operation without parameters: the writer is finished with nothing added.
  SoapMessage m4 = Call(SoapMessageWriter("GetStructuresList", kOrvexNamespace));
  EXPECT_EQ(m4.ReadRecord<TServerAnswer>(m4.Result())->IDRequest, "list");
}

TEST_F(Dispatch, GetCertificateAnswersIntAndInOutParameters) {
  SoapMessageWriter w("GetCertificate", kOrvexNamespace);
  w.AddString("RootCert", "r");
  w.AddString("CertFile", "c");
  const SoapResponse r = DispatchNow(server_, w.Finish());
  ASSERT_EQ(r.Status, 200);
  // Looks at the raw text because the order counts: the return value comes first, then the in-out
  // parameters in the order of their declaration. Reading them by name would not notice a swap.
  EXPECT_NE(r.Body.find("<return xsi:type=\"xsd:int\">0</return>"
                        "<RootCert xsi:type=\"xsd:string\">ROOT(r)</RootCert>"
                        "<CertFile xsi:type=\"xsd:string\">CERT(c)</CertFile>"),
            std::string::npos)
      << r.Body;
}

// A service that has nothing to say: nil records, and 1 with the in-out parameters untouched.
class SilentServer : public OrvexPlexaWS {
 public:
  // This class does not override AcceptsAdministration, and registration and removal are still
  // answered with 200 below, so the inherited answer accepts a call with an empty peer.
  Awaitable<AnswerPtr> SetFSAvailableStructures(const TFeatureServer&,
                                                const CallContext&) override {
    co_return nullptr;
  }
  Awaitable<AnswerPtr> RemoveFS(const std::string&, const CallContext&) override {
    co_return nullptr;
  }
  Awaitable<AnswerPtr> GetStructuresList(const CallContext&) override { co_return nullptr; }
  Awaitable<AnswerPtr> SetClientRequest(const TClientRequest&, const CallContext&) override {
    co_return nullptr;
  }
  Awaitable<int> GetCertificate(std::string&, std::string&, const CallContext&) override {
    // Neither string is touched, so the dispatch must send back the values that came with the
    // request.
    co_return 1;
  }
};

TEST_F(Dispatch, NilAnswersTravelAsNilRecords) {
  SilentServer silent;
  for (const char* op :
       {"SetFSAvailableStructures", "RemoveFS", "GetStructuresList", "SetClientRequest"}) {
    // The requests carry no parameters at all, not even for operations that expect a record or a
    // GUID. A missing parameter is therefore not an error for the dispatch.
    const SoapResponse r = DispatchNow(silent, SoapMessageWriter(op, kOrvexNamespace).Finish());
    ASSERT_EQ(r.Status, 200) << op;
    // A null answer is a success with status 200 and an explicit nil, not a fault and not a
    // missing element.
    EXPECT_NE(r.Body.find("<return xsi:nil=\"true\"/>"), std::string::npos) << op;
    const SoapMessage m(r.Body);
    EXPECT_EQ(m.ReadRecord<TServerAnswer>(m.Result()), nullptr);
  }
  SoapMessageWriter w("GetCertificate", kOrvexNamespace);
  w.AddString("RootCert", "as-sent-root");
  w.AddString("CertFile", "as-sent-cert");
  const SoapMessage m(DispatchNow(silent, w.Finish()).Body);
  EXPECT_EQ(m.ReadInt(m.Result()), 1);
  // The return value 1 has no influence on the parameters; both come back as they were sent.
  EXPECT_EQ(m.ReadString(m.Param("RootCert")), "as-sent-root");
  EXPECT_EQ(m.ReadString(m.Param("CertFile")), "as-sent-cert");
}

// The listing operations go through the same entry point as the service and are told apart by
// their name and namespace.
TEST_F(Dispatch, ListingInterfaceAnswersOverSoap) {
  SoapMessage list = Call(SoapMessageWriter("GetPortTypeList", kWSDLPublishNamespace));
  EXPECT_EQ(list.OperationNamespace(), kWSDLPublishNamespace);
  // The whole vector is compared, so the order of the port types is fixed too.
  EXPECT_EQ(list.ReadStringArray(list.Result()),
            (std::vector<std::string>{"OrvexPlexaWS", "IWSDLPublish"}));

  SoapMessageWriter w("GetWSDLForPortType", kWSDLPublishNamespace);
  w.AddString("PortType", "OrvexPlexaWS");
  SoapMessage wsdl = Call(w);
  // The location is the base address given in Call followed by /soap/ and the name of the port
  // type.
  EXPECT_NE(wsdl.ReadString(wsdl.Result())
                .find("<soap:address location=\"http://127.0.0.1:7007/soap/OrvexPlexaWS\"/>"),
            std::string::npos);

  SoapMessage systems = Call(SoapMessageWriter("GetTypeSystemsList", kWSDLPublishNamespace));
  EXPECT_EQ(systems.ReadStringArray(systems.Result()),
            std::vector<std::string>{"urn:PlexaServicesIntf"});

  SoapMessageWriter x("GetXSDForTypeSystem", kWSDLPublishNamespace);
  x.AddString("TypeSystem", "urn:PlexaServicesIntf");
  SoapMessage xsd = Call(x);
  EXPECT_NE(xsd.ReadString(xsd.Result()).find("<xs:complexType name=\"TFeatureServer\">"),
            std::string::npos);

  SoapMessageWriter bad("GetWSDLForPortType", kWSDLPublishNamespace);
  bad.AddString("PortType", "Nope");
  // Goes around Call, which would report the expected 500 as a failure.
  const SoapResponse r = DispatchNow(server_, bad.Finish());
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(SoapMessage(r.Body).FaultString(), "No port type named \"Nope\"");
}

// Builds the envelope from plain text, because the cases below need content that SoapMessageWriter
// would not produce.
std::string Envelope(const std::string& inner) {
  return "<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\"><E:Body>" + inner +
         "</E:Body></E:Envelope>";
}

// One bad request and the fault it must give. Body is a std::string because some cases compute it,
// while the other texts are literals and outlive the table.
struct FaultCase {
  const char* Name;
  std::string Body;
  int Status;
  const char* Code;
  const char* Text;  // expected part of the faultstring
};

// GoogleTest finds this function by argument lookup and prints the short name. Without it a
// failing case would be shown in a form that does not identify it.
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.Name;
}

std::vector<FaultCase> FaultCases() {
  std::string deep = "<o:SetClientRequest xmlns:o=\"urn:PlexaServicesIntf-OrvexPlexaWS\">";
  std::string closing;
  // 100000 opening and as many closing tags, about 700 KB in all. That is far beyond the depth
  // limit and enough to trouble code that recurses once per level.
  for (int i = 0; i < 100000; ++i) {
    deep += "<a>";
    closing += "</a>";
  }
  // A correct request that is used only after being cut in half, which leaves an element open.
  const std::string valid =
      Envelope("<o:GetStructuresList xmlns:o=\"urn:PlexaServicesIntf-OrvexPlexaWS\"/>");
  // Every case blames the client, as the request itself is at fault, and still uses status 500. In
  // the entity case a stands for 10 characters, b for 100 and c for 1000, but the message is
  // refused for its DOCTYPE. Deep nesting with closing tags is reported by its depth; without them
  // the same nesting counts as malformed.
  return {
      {"UnknownOperation", Envelope("<o:Launch xmlns:o=\"urn:x\"/>"), 500, "SOAP-ENV:Client",
       "Unknown operation \"Launch\""},
      {"StructuresIsNotOurs", Envelope("<Structures/>"), 500, "SOAP-ENV:Client",
       "Unknown operation \"Structures\""},
      {"Malformed", "<E:Envelope><<<", 500, "SOAP-ENV:Client", "malformed XML"},
      {"Truncated", valid.substr(0, valid.size() / 2), 500, "SOAP-ENV:Client", "malformed XML"},
      {"Empty", "", 500, "SOAP-ENV:Client", "malformed XML"},
      {"DeepNesting", Envelope(deep + closing + "</o:SetClientRequest>"), 500, "SOAP-ENV:Client",
       "nesting deeper than 100 levels"},
      {"DeepNestingUnclosed", Envelope(deep), 500, "SOAP-ENV:Client", "malformed XML"},
      {"BillionLaughs",
       "<!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>" +
           Envelope("<RemoveFS><FSInstanceGUID>&c;</FSInstanceGUID></RemoveFS>"),
       500, "SOAP-ENV:Client", "DOCTYPE"},
      {"WrongEnumerationName",
       Envelope("<SetClientRequest><Value><Compression>c_Base64_GZip</Compression></Value>"
                "</SetClientRequest>"),
       500, "SOAP-ENV:Client", "unknown TCompression value \"c_Base64_GZip\""},
      {"FaultAsRequest",
       Envelope("<E:Fault><faultcode>x</faultcode><faultstring>y</faultstring></E:Fault>"), 500,
       "SOAP-ENV:Client", "A fault is not a request"},
  };
}

// Derives from Dispatch to get a server_ of its own for each case.
class DispatchFaults : public Dispatch, public testing::WithParamInterface<FaultCase> {};

TEST_P(DispatchFaults, AnswerWithAClearFault) {
  const FaultCase& c = GetParam();
  const SoapResponse r = DispatchNow(server_, c.Body, "http://h");
  EXPECT_EQ(r.Status, c.Status);
  EXPECT_EQ(r.ContentType, "text/xml; charset=\"utf-8\"");
  const SoapMessage m(r.Body);
  // Reading the code and the text makes sense only for a fault, so the test ends here if the body
  // is something else.
  ASSERT_TRUE(m.IsFault()) << r.Body;
  EXPECT_EQ(m.FaultCode(), c.Code);
  // Searches for a part of the text, since a parser message may carry further details.
  EXPECT_NE(m.FaultString().find(c.Text), std::string::npos) << m.FaultString();
}

// The names become part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Requests, DispatchFaults, testing::ValuesIn(FaultCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(Dispatch, NestingJustPastTheLimitIsRefusedAndShallowMessagesPass) {
  // Puts depth elements into each other inside RemoveFS, correctly closed, so that the depth is
  // the only thing that can be objected to.
  auto nested = [](int depth) {
    std::string s = "<RemoveFS>";
    for (int i = 0; i < depth; ++i) s += "<a>";
    for (int i = 0; i < depth; ++i) s += "</a>";
    return Envelope(s + "</RemoveFS>");
  };
  // 200 levels exceed the limit of 100, while 20 stay below it. In the second message the unknown
  // elements are ignored and the operation runs without its GUID.
  EXPECT_EQ(DispatchNow(server_, nested(200)).Status, 500);
  EXPECT_EQ(DispatchNow(server_, nested(20)).Status, 200);
}

// What an operation raises, on its loop or in the work it hands off, and whose fault it is.
struct OperationErrorCase {
  const char* Name;
  // Becomes RecordingServer::First, so it runs inside the operation after the call has been
  // counted.
  std::function<Awaitable<void>(const CallContext&)> First;  // what the operation does first
  bool Dropped;  // the listener stops: work handed off never runs
  int Status;
  const char* Code;
  const char* Text;  // the faultstring
};

// Gives failing cases a readable name, since the function object in the record has no useful text
// form.
void PrintTo(const OperationErrorCase& c, std::ostream* os) {
  *os << c.Name;
}

std::vector<OperationErrorCase> OperationErrorCases() {
  return {
      {"ItsOwnError",
       [](const CallContext&) -> Awaitable<void> {
         // The angle brackets check that the message is escaped on the way out: it must come back
         // from the response exactly as thrown.
         throw std::runtime_error("Database is locked <again>");
         // Not reached, but the keyword makes the lambda a coroutine. The exception then surfaces
         // when the operation awaits it, as it would in real work.
         co_return;
       },
       false, 500, "SOAP-ENV:Server", "Database is locked <again>"},
      {"ErrorOfTheWorkItHandsOff",
       [](const CallContext& call) -> Awaitable<void> {
         // The error is raised in the work handed off and must travel back through the co_await,
         // so that the client reads "Disk full" just as if the operation had thrown it.
         co_await OffloadOrThrow(call.offload, [] { throw std::runtime_error("Disk full"); });
       },
       false, 500, "SOAP-ENV:Server", "Disk full"},
      {"ServiceStopped",
       [](const CallContext&) -> Awaitable<void> {
         // This type is answered with 503 instead of 500, which lets a client tell an unavailable
         // service from a failed request. The fault code still names the server.
         throw ServiceUnavailableError("The service is stopped");
         co_return;
       },
       false, 503, "SOAP-ENV:Server", "The service is stopped"},
      {"WorkDroppedByAStoppingListener",
       [](const CallContext& call) -> Awaitable<void> {
         // The work must not run in this case, so its body reports a failure. The expected text
         // comes from OffloadOrThrow, which turns the dropped work into an error.
         co_await OffloadOrThrow(call.offload, [] { ADD_FAILURE() << "dropped work ran"; });
       },
       true, 503, "SOAP-ENV:Server", "The service is stopping"},
      // The client sent a field that stands for more than the operation decodes.
      {"FieldPastTheDecodeLimit",
       [](const CallContext&) -> Awaitable<void> {
         // Thrown inside the operation like the others, but the cause lies in what was sent. The
         // fault code is therefore that of the client.
         throw PayloadTooLargeError("The decoded field is too long");
         co_return;
       },
       false, 500, "SOAP-ENV:Client", "The decoded field is too long"},
  };
}

class OperationErrors : public Dispatch, public testing::WithParamInterface<OperationErrorCase> {};

// First is set before the request, and the error it raises must come out as the status, code and
// exact text of the case.
TEST_P(OperationErrors, AreAnsweredWithAFaultOfTheirKind) {
  const OperationErrorCase& c = GetParam();
  server_.First = c.First;
  SoapCallContext context = From();
  if (c.Dropped) {
    // Returns false without calling the function, which is how an offload says that the work was
    // dropped. The other cases keep the inline offload from From.
    context.offload = [](std::function<void()>) -> Awaitable<bool> { co_return false; };
  }
  TClientRequest cr;
  cr.StructureName = "S";
  SoapMessageWriter w("SetClientRequest", kOrvexNamespace);
  w.AddRecord("Value", &cr);
  const SoapResponse r = DispatchNow(server_, w.Finish(), "", context);
  EXPECT_EQ(r.Status, c.Status) << r.Body;
  EXPECT_EQ(r.ContentType, "text/xml; charset=\"utf-8\"");
  const SoapMessage m(r.Body);
  ASSERT_TRUE(m.IsFault()) << r.Body;
  EXPECT_EQ(m.FaultCode(), c.Code);
  EXPECT_EQ(m.FaultString(), c.Text);
  // The operation was entered exactly once: the fault comes from inside it and not from an earlier
  // check, and the dispatch does not try again.
  EXPECT_EQ(server_.Calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Operations, OperationErrors, testing::ValuesIn(OperationErrorCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(Dispatch, AnAnswerThatCannotBeWrittenGivesAServerFault) {
  // The server's own answer carries U+0002, which cannot be written.
  server_.AnswerSuffix = "\x02";
  // The request itself is clean text. The operation succeeds and the trouble starts only when its
  // answer is written, so the fault has to name the server.
  TClientRequest cr;
  cr.StructureName = "ok";
  SoapMessageWriter w("SetClientRequest", kOrvexNamespace);
  w.AddRecord("Value", &cr);
  const SoapResponse r = DispatchNow(server_, w.Finish());
  EXPECT_EQ(r.Status, 500);
  const SoapMessage m(r.Body);
  EXPECT_EQ(m.FaultCode(), "SOAP-ENV:Server");
  // The text names the offending character by its code point, since the character itself could not
  // be written into the fault either.
  EXPECT_NE(m.FaultString().find("U+0002"), std::string::npos) << m.FaultString();
}

// Client text that could not be written back is refused as the client's, before any
// operation runs: a broker would otherwise take its own failure to forward it for the
// feature server's.
struct UnwritableCase {
  const char* Name;
  const char* Operation;
  // Compared by name in the test below. A field name it does not know falls through to the second
  // field of the record there.
  const char* Field;    // whose text is replaced
  std::string Text;     // as it stands in the envelope
  const char* Message;  // part of the faultstring
};

void PrintTo(const UnwritableCase& c, std::ostream* os) {
  *os << c.Name;
}

class UnwritableClientText : public Dispatch, public testing::WithParamInterface<UnwritableCase> {};

// Builds a correct request with a marker in the chosen field, replaces the marker in the finished
// text and expects a refusal before the server sees anything.
TEST_P(UnwritableClientText, IsRefusedWithAClientFaultBeforeTheOperation) {
  const UnwritableCase& c = GetParam();
  SoapMessageWriter w(c.Operation, kOrvexNamespace);
  // A std::string, so that the comparisons below look at the characters and not at the pointers.
  const std::string op = c.Operation;
  if (op == "SetClientRequest") {
    TClientRequest cr{TClientAction::caRead, "S", "data", TCompression::c_Base64, "id", "", ""};
    (c.Field == std::string("IDRequest") ? cr.IDRequest : cr.StructureName) = "MARK";
    w.AddRecord("Value", &cr);
  } else if (op == "SetFSAvailableStructures") {
    TFeatureServer fs{"t", "{T}", "{I}", "", "u", "", "", "n", TCompression::c_Base64, "id"};
    (c.Field == std::string("IDRequest") ? fs.IDRequest : fs.InstanceGUID) = "MARK";
    w.AddRecord("Value", &fs);
  } else {
    // RemoveFS has a single string parameter, so Field needs no check here.
    w.AddString("FSInstanceGUID", "MARK");
  }
  std::string body = w.Finish();
  // The text goes in after writing, because the writer would escape the & of a reference such as
  // &#1; and the parser would then see harmless characters. The marker is 4 characters long and
  // occurs in no other value, so the first hit is the right one.
  body.replace(body.find("MARK"), 4, c.Text);
  const SoapResponse r = DispatchNow(server_, body);
  EXPECT_EQ(r.Status, 500);
  const SoapMessage m(r.Body);
  EXPECT_EQ(m.FaultCode(), "SOAP-ENV:Client") << m.FaultString();
  EXPECT_NE(m.FaultString().find(c.Message), std::string::npos) << m.FaultString();
  // Zero calls show that the text was refused before the operation started.
  EXPECT_EQ(server_.Calls, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, UnwritableClientText,
    testing::Values(
        UnwritableCase{"ControlInRequestId", "SetClientRequest", "IDRequest", "a&#1;b", "U+0001"},
        UnwritableCase{"ControlInStructure", "SetClientRequest", "StructureName", "&#x1F;",
                       "U+001F"},
        UnwritableCase{"BadUtf8InRequestId", "SetClientRequest", "IDRequest", "a\xC3(",
                       "not valid UTF-8"},
        UnwritableCase{"ControlInRegistrationId", "SetFSAvailableStructures", "IDRequest", "&#8;",
                       "U+0008"},
        UnwritableCase{"BadUtf8InInstance", "SetFSAvailableStructures", "InstanceGUID", "\xFF\xFE",
                       "not valid UTF-8"},
        UnwritableCase{"ControlInRemoval", "RemoveFS", "FSInstanceGUID", "&#27;", "U+001B"}),
    [](const auto& info) { return std::string(info.param.Name); });

// The counterpart to the refusals above. Tab and line feed are control characters that XML allows,
// and the last character needs four bytes in UTF-8, so neither a blanket ban on controls nor one
// on long sequences would pass.
TEST_F(Dispatch, WritableTextOfEveryKindStillPasses) {
  TClientRequest cr{
      TClientAction::caRead, "Ünïcödé\t\n€ 𝄞", "d", TCompression::c_Base64, "id", "", ""};
  SoapMessageWriter w("SetClientRequest", kOrvexNamespace);
  w.AddRecord("Value", &cr);
  Call(w);
  // The text must come through unchanged, including the white space.
  EXPECT_EQ(server_.LastRequest.StructureName, cr.StructureName);
}

TEST_F(Dispatch, MarkupPastTheNodeLimitIsRefusedBeforeParsing) {
  // Each item adds one '<' and no '=', so the total grows by exactly one for each item.
  auto request = [](int items) {
    std::string inner;
    for (int i = 0; i < items; ++i) inner += "<x/>";
    return Envelope("<o:GetStructuresList xmlns:o=\"urn:PlexaServicesIntf-OrvexPlexaWS\">" + inner +
                    "</o:GetStructuresList>");
  };
  // The envelope itself: 6 '<' and 2 '='.
  SoapCallContext context = From();
  // The 8 of the envelope and 100 items make 108, which just fits. One more item gives 109 and is
  // refused, so the limit itself is still allowed.
  context.max_xml_nodes = 108;
  EXPECT_EQ(DispatchNow(server_, request(100), "", context).Status, 200);
  const SoapResponse r = DispatchNow(server_, request(101), "", context);
  EXPECT_EQ(r.Status, 500);
  const SoapMessage m(r.Body);
  EXPECT_EQ(m.FaultCode(), "SOAP-ENV:Client");
  EXPECT_NE(m.FaultString().find("more than 108 items"), std::string::npos) << m.FaultString();
}

// The address check applies to the two operations that change the registrations. It is made before
// the operation, with the peer taken from the call context.
TEST_F(Dispatch, RegistrationAndRemovalOnlyFromAcceptedPeers) {
  server_.Admin = "10.0.0.1";
  TFeatureServer fs{"t", "{T}", "{I}", "", "u", "", "", "n", TCompression::c_Base64, "id"};
  SoapMessageWriter reg("SetFSAvailableStructures", kOrvexNamespace);
  reg.AddRecord("Value", &fs);
  SoapMessageWriter remove("RemoveFS", kOrvexNamespace);
  remove.AddString("FSInstanceGUID", "{I}");
  // The writers are used again further down. Finish is called once for each request, and the same
  // text is sent from a refused and from the accepted address.
  for (const SoapMessageWriter* w : {&reg, &remove}) {
    const SoapResponse refused = DispatchNow(server_, w->Finish(), "", From("10.0.0.2"));
    EXPECT_EQ(refused.Status, 500);
    const SoapMessage m(refused.Body);
    EXPECT_EQ(m.FaultCode(), "SOAP-ENV:Client");
    EXPECT_NE(m.FaultString().find("not accepted from this address"), std::string::npos);
  }
  // Neither operation was started, so a refused peer leaves no trace in the server.
  EXPECT_EQ(server_.Calls, 0);
  // Everything else from anywhere; the two from the accepted peer.
  EXPECT_EQ(DispatchNow(server_, SoapMessageWriter("GetStructuresList", kOrvexNamespace).Finish(),
                        "", From("10.0.0.2"))
                .Status,
            200);
  for (const SoapMessageWriter* w : {&reg, &remove}) {
    EXPECT_EQ(DispatchNow(server_, w->Finish(), "", From("10.0.0.1")).Status, 200);
  }
  // One listing from the other address and the two administrative calls from the accepted one; the
  // refused attempts do not count.
  EXPECT_EQ(server_.Calls, 3);
  EXPECT_EQ(server_.LastGuid, "{I}");
}

class EchoStructures : public IStructuresInfo {
 public:
  // This interface is synchronous: it returns the answer directly, with no awaitable and no call
  // context. "FAIL" as the structure name selects the error path.
  AnswerPtr Structures(const TClientRequest& r) override {
    if (r.StructureName == "FAIL") throw std::runtime_error("refused");
    // The GUID is put into PXInfo, because the answer has no field of its own for it and the test
    // wants to see that it arrived.
    return std::make_unique<TServerAnswer>(
        TServerAnswer{r.XMLDataPacket, r.Compression, r.IDRequest, r.FSGUID});
  }
};

TEST(DispatchStructures, ServesTheFeatureServerSide) {
  EchoStructures impl;
  TClientRequest cr{
      TClientAction::caRead, "S", "payload", TCompression::c_Base64_LZ, "id", "", "G"};
  SoapMessageWriter w("Structures", kStructuresInfoNamespace);
  w.AddRecord("ClientRequest", &cr);
  // Returns the finished response without a loop, unlike DispatchSoap, since the implementation
  // has nothing to await.
  const SoapResponse ok = DispatchStructuresInfo(impl, w.Finish());
  ASSERT_EQ(ok.Status, 200);
  const SoapMessage m(ok.Body);
  EXPECT_EQ(m.Operation(), "StructuresResponse");
  EXPECT_EQ(m.OperationNamespace(), kStructuresInfoNamespace);
  const auto a = m.ReadRecord<TServerAnswer>(m.Result());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->XMLDataPacket, "payload");
  EXPECT_EQ(a->Compression, TCompression::c_Base64_LZ);
  // "G" was sent as FSGUID while PXInfo was empty, so the value can only have come through the
  // last field of the request.
  EXPECT_EQ(a->PXInfo, "G");

  // Writes a second message from the changed record; the one finished above is not affected.
  cr.StructureName = "FAIL";
  SoapMessageWriter f("Structures", kStructuresInfoNamespace);
  f.AddRecord("ClientRequest", &cr);
  const SoapMessage fault(DispatchStructuresInfo(impl, f.Finish()).Body);
  // An exception from the implementation becomes a server fault with its text, the same rule as on
  // the broker side.
  EXPECT_EQ(fault.FaultCode(), "SOAP-ENV:Server");
  EXPECT_EQ(fault.FaultString(), "refused");

  // A broker operation sent to the feature server side is unknown there, just as Structures is
  // unknown to the broker, and the fault goes to the client's account.
  const SoapResponse unknown = DispatchStructuresInfo(
      impl, SoapMessageWriter("GetStructuresList", kOrvexNamespace).Finish());
  EXPECT_EQ(unknown.Status, 500);
  EXPECT_EQ(SoapMessage(unknown.Body).FaultCode(), "SOAP-ENV:Client");
}

}  // namespace
}  // namespace px
