// The feature-server client against real servers on loopback: the sample feature server in
// each of its modes, HTTPS with a throwaway certificate, a silent listener, a closed port.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "TestSupport.h"
#include "codec/Utf16.h"
#include "net/HttpListener.h"
#include "soap/SoapDispatch.h"
#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"
#include "soap/StructuresInfoClient.h"
#include "soap/WsdlDocuments.h"

namespace px {
namespace {

using test::ChildProcess;

// A sample feature server in a mode, stopped when the object goes.
struct SampleFS {
  // Port 0 lets the system pick a free port, so several servers can run side by side; the child
  // reports the one it got. The start is checked with EXPECT because gtest's ASSERT macros return
  // from the function, which a constructor does not allow. After a failed start the test therefore
  // goes on with a useless Port.
  explicit SampleFS(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {PX_SAMPLE_FS, "--port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Process = std::make_unique<ChildProcess>(argv);
    Port = Process->ReadListeningPort();
    EXPECT_GT(Port, 0) << "px_sample_fs did not start";
  }
  // The scheme only changes the text of the URL. Whether the server speaks TLS depends on the
  // --cert and --key arguments it was started with, so the two have to agree.
  std::string Base(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(Port);
  }
  std::string Soap(const char* scheme = "http") const {
    return Base(scheme) + "/soap/IStructuresInfo";
  }
  std::string Wsdl(const char* scheme = "http") const {
    return Base(scheme) + "/wsdl/IStructuresInfo";
  }
  std::unique_ptr<ChildProcess> Process;
  int Port = 0;
};

// The members are filled by position, in the order the recorded request shows them, from
// ClientAction to FSGUID. The tests compare echoed values such as "PERBVEE+" and "req-42"
// literally, so a change here has to be made there too.
TClientRequest SampleRequest() {
  return {TClientAction::caUpdateOrInsert,
          "U1Q=",
          "PERBVEE+",
          TCompression::c_Base64_LZ,
          "req-42",
          "PX",
          "RlM="};
}

// gtest builds a new fixture for each test, which is what keeps the tests apart. Members go in
// reverse order of declaration, so loop_ is destroyed before http_.
class Client : public testing::Test {
 protected:
  // Leaves the WSDL triple empty and passes 0 for the connect and send time-outs, which keeps
  // their defaults; receiveMs 0 does the same for the receive time-out. The client is tied to the
  // current *http_, so a test that replaces http_ has to do so before it calls this.
  std::optional<StructuresInfoClient> ByUrl(const std::string& url, int receiveMs = 0) {
    return MakeStructuresInfoClient(*http_, url, "", "", "", 0, receiveMs, 0);
  }
  // One call made to its end on the test's loop.
  AnswerPtr Structures(StructuresInfoClient& client) {
    // Run blocks until the coroutine is done and lets its exception out to the caller, which is
    // what the EXPECT_THROW checks rely on.
    return loop_.Run(client.Structures(SampleRequest()));
  }
  // The same with a client made for the one call.
  AnswerPtr Structures(StructuresInfoClient&& client) { return Structures(client); }
  // Gives the address the calls go to; for a client made from a WSDL triple it is the one found in
  // the document.
  std::string Endpoint(StructuresInfoClient& client) { return loop_.Run(client.Endpoint()); }

  // Each test starts without kept connections or resolved endpoints.
  std::unique_ptr<SoapHttpClient> http_ = std::make_unique<SoapHttpClient>();
  // The loop every call of the test runs on, and the one that keeps its connections.
  BlockingLoop loop_;
};

TEST_F(Client, EchoByUrlSendsExactlyOurRequestAndReadsTheAnswer) {
  test::TempDir dir;
  const auto record = dir.Path() / "requests.xml";
  SampleFS fs({"--record", record.string()});
  auto client = ByUrl(fs.Soap());
  // ASSERT rather than EXPECT, since the next statements dereference the client and must not run
  // on an empty one.
  ASSERT_TRUE(client);
  const auto answer = Structures(*client);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->XMLDataPacket, "PERBVEE+");
  EXPECT_EQ(answer->Compression, TCompression::c_Base64_LZ);
  EXPECT_EQ(answer->IDRequest, "req-42");
  EXPECT_EQ(answer->PXInfo, "PX");

  // Compared as a whole string, so attribute order, prefixes and whitespace count as well. The
  // parameter is sent as a reference: href="#1" points to the element with id="1" that follows the
  // call in the same Body. The check comes before the further calls below, while the server has
  // seen a single request.
  EXPECT_EQ(test::ReadFile(record),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
            "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\">"
            "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
            "<NS1:Structures xmlns:NS1=\"urn:SendStructuresInfoIntf-IStructuresInfo\">"
            "<ClientRequest href=\"#1\"/></NS1:Structures>"
            "<NS2:TClientRequest id=\"1\" xsi:type=\"NS2:TClientRequest\" "
            "xmlns:NS2=\"urn:PlexaServicesIntf\">"
            "<ClientAction xsi:type=\"NS2:TClientAction\">caUpdateOrInsert</ClientAction>"
            "<StructureName xsi:type=\"xsd:string\">U1Q=</StructureName>"
            "<XMLDataPacket xsi:type=\"xsd:string\">PERBVEE+</XMLDataPacket>"
            "<Compression xsi:type=\"NS2:TCompression\">c_Base64_LZ</Compression>"
            "<IDRequest xsi:type=\"xsd:string\">req-42</IDRequest>"
            "<PXInfo xsi:type=\"xsd:string\">PX</PXInfo>"
            "<FSGUID xsi:type=\"xsd:string\">RlM=</FSGUID>"
            "</NS2:TClientRequest></SOAP-ENV:Body></SOAP-ENV:Envelope>");

  // Later calls (over a kept-alive connection) work as well.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Structures(*client)->IDRequest, "req-42");
}

TEST_F(Client, ByWsdlServiceAndPort) {
  SampleFS fs;
  auto client = MakeStructuresInfoClient(*http_, "", fs.Wsdl(), "IStructuresInfoservice",
                                         "IStructuresInfoPort", 0, 0, 0);
  ASSERT_TRUE(client);
  // The test gave only the WSDL address, so this equality shows that the SOAP address was taken
  // out of the document.
  EXPECT_EQ(Endpoint(*client), fs.Soap());
  EXPECT_EQ(Structures(*client)->XMLDataPacket, "PERBVEE+");

  // Drops the endpoint the first client resolved, so the lookup of the wrong port name starts from
  // nothing kept.
  http_->ForgetEndpoints();
  auto wrongPort = MakeStructuresInfoClient(*http_, "", fs.Wsdl(), "IStructuresInfoservice",
                                            "OtherPort", 0, 0, 0);
  // Making the client looks nothing up, so a wrong port name shows only at the call. The document
  // arrived but does not hold the port, hence a read error.
  EXPECT_THROW(Structures(*wrongPort), SoapReadError);
  auto noWsdl = MakeStructuresInfoClient(*http_, "", fs.Base() + "/wsdl/Missing",
                                         "IStructuresInfoservice", "IStructuresInfoPort", 0, 0, 0);
  // Here the document itself cannot be fetched, so the failure counts as transport, unlike the
  // wrong port name above.
  EXPECT_THROW(Structures(*noWsdl), SoapTransportError);
}

TEST_F(Client, UrlWinsOverTheWsdlTriple) {
  SampleFS fs;
  // Nobody listens on this port, so a client that went to the WSDL at all would fail; a good
  // answer shows that the URL alone was used.
  const std::string deadWsdl =
      "http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/wsdl/IStructuresInfo";
  auto client = MakeStructuresInfoClient(*http_, fs.Soap(), deadWsdl, "IStructuresInfoservice",
                                         "IStructuresInfoPort", 0, 0, 0);
  ASSERT_TRUE(client);
  EXPECT_EQ(Structures(*client)->IDRequest, "req-42");
}

TEST_F(Client, NullWithoutUrlOrACompleteWsdlTriple) {
  // The address is only there to be non-empty; nothing connects to it. The four checks leave out
  // the port, the service, the WSDL address and then everything.
  const std::string w = "http://127.0.0.1:1/wsdl/IStructuresInfo";
  EXPECT_FALSE(MakeStructuresInfoClient(*http_, "", w, "IStructuresInfoservice", "", 0, 0, 0));
  EXPECT_FALSE(MakeStructuresInfoClient(*http_, "", w, "", "IStructuresInfoPort", 0, 0, 0));
  EXPECT_FALSE(MakeStructuresInfoClient(*http_, "", "", "S", "P", 0, 0, 0));
  EXPECT_FALSE(MakeStructuresInfoClient(*http_, "", "", "", "", 0, 0, 0));
}

TEST_F(Client, TimeoutsApplyOnlyWhenPositive) {
  using std::chrono::milliseconds;
  // The last three arguments are the connect, receive and send time-outs in milliseconds. Zero and
  // a negative value both mean "keep the default", so -5 gives 60000 for receive. No call is made,
  // so the host need not exist.
  StructuresInfoClient defaults(*http_, "http://h", "", "", "", 0, -5, 0);
  EXPECT_EQ(defaults.Timeouts().connect, milliseconds(30000));
  EXPECT_EQ(defaults.Timeouts().receive, milliseconds(60000));
  EXPECT_EQ(defaults.Timeouts().send, milliseconds(60000));
  // Positive values are taken as they are, even one as small as 2 ms: there is no lower bound or
  // rounding.
  StructuresInfoClient set(*http_, "http://h", "", "", "", 30000, 1500, 2);
  EXPECT_EQ(set.Timeouts().connect, milliseconds(30000));
  EXPECT_EQ(set.Timeouts().receive, milliseconds(1500));
  EXPECT_EQ(set.Timeouts().send, milliseconds(2));
}

// An empty data packet must not be mistaken for a missing answer: the pointer is set and the other
// fields are still filled in.
TEST_F(Client, EmptyAnswerIsAnAnswer) {
  SampleFS fs({"--mode", "empty"});
  const auto answer = Structures(*ByUrl(fs.Soap()));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->XMLDataPacket, "");
  EXPECT_EQ(answer->IDRequest, "req-42");
}

TEST_F(Client, FaultBecomesSoapFaultWithTheFaultstring) {
  SampleFS fs({"--mode", "fault"});
  // A try block instead of EXPECT_THROW, because the members of the exception are examined. FAIL
  // keeps the test from passing when nothing is thrown.
  try {
    Structures(*ByUrl(fs.Soap()));
    FAIL() << "no exception";
  } catch (const SoapFault& f) {
    EXPECT_EQ(f.FaultCode, "SOAP-ENV:Server");
    EXPECT_EQ(f.FaultString, "Sample feature server refuses the request");
    // what() carries the fault string alone, without the fault code.
    EXPECT_STREQ(f.what(), "Sample feature server refuses the request");
  }
}

// Goes through a connection the server drops, a port nobody listens on, an HTTP error status and
// URLs that cannot be used. All of them give the same exception type, so a caller can treat them
// alike.
TEST_F(Client, TransportFailuresAreTransportErrors) {
  SampleFS closing({"--mode", "close"});
  EXPECT_THROW(Structures(*ByUrl(closing.Soap())), SoapTransportError);

  const std::string closed = "http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/soap";
  EXPECT_THROW(Structures(*ByUrl(closed)), SoapTransportError);

  SampleFS fs;
  try {
    Structures(*ByUrl(fs.Base() + "/not-soap"));
    FAIL() << "no exception";
  } catch (const SoapTransportError& e) {
    // The status has to appear in the message, since the exception type alone does not tell a 404
    // from a refused connection.
    EXPECT_NE(std::string(e.what()).find("HTTP 404"), std::string::npos) << e.what();
  }
  // A scheme the client does not speak and a text that is no URL are reported like network
  // failures, not with a type of their own.
  EXPECT_THROW(Structures(*ByUrl("ftp://127.0.0.1/x")), SoapTransportError);
  EXPECT_THROW(Structures(*ByUrl("not a url")), SoapTransportError);
}

TEST_F(Client, UnreadableAnswerIsAnError) {
  // The reply is a successful HTTP response with well-formed XML, so the transport has nothing to
  // complain about; it fails only because it is no SOAP envelope. That is why a read error is
  // expected here.
  test::TestHttpServer server([](auto&, Poco::Net::HTTPServerResponse& resp) {
    resp.setContentType("text/xml");
    resp.send() << "<html>not soap</html>";
  });
  EXPECT_THROW(Structures(*ByUrl(server.Base() + "/soap")), SoapReadError);
}

// Answers in other encodings than UTF-8: the Content-Type charset for a document that
// declares none, UTF-16 by its byte-order mark, the declaration over the charset.
struct AnswerCharsetCase {
  // Also becomes the last part of the gtest name, so it may hold only letters, digits and
  // underscores.
  const char* Name;
  std::string ContentType;
  std::string Declaration;  // "" for none
  // The encoding the body is really written in. It is set apart from ContentType and Declaration
  // so that a case can make them disagree.
  enum { kUtf8, kWindows1251, kKoi8r, kUtf16LeBom, kUtf16BeBom } Bytes;
  bool Read;  // false: the answer is refused as unreadable
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the type.
// Without it a failing case would be shown as raw bytes.
void PrintTo(const AnswerCharsetCase& c, std::ostream* os) {
  *os << c.Name;
}

// The answer's bytes for a case.
std::string AnswerBody(const AnswerCharsetCase& c, const std::string& text) {
  // The answer is first written with the ASCII placeholder TEXT, which is then swapped for the
  // encoded word. The rest of the document is ASCII and so has the same bytes in UTF-8,
  // windows-1251 and KOI8-R.
  TServerAnswer answer{"PERBVEE+", TCompression::c_Base64, "req-42", "TEXT"};
  SoapMessageWriter w("StructuresResponse", kStructuresInfoNamespace);
  w.AddRecord("return", &answer);
  std::string body = w.Finish();
  // Removes the writer's own XML declaration, "?>" included (hence + 2), so that the case alone
  // decides whether there is one and what it says.
  if (body.starts_with("<?xml")) body.erase(0, body.find("?>") + 2);
  body = c.Declaration + body;
  // Looked up only after the declaration is in front, because that shifts the position. The offset
  // counts bytes of the unconverted string, so the UTF-16 cases replace first and convert
  // afterwards.
  const std::size_t at = body.find("TEXT");
  switch (c.Bytes) {
    case AnswerCharsetCase::kUtf8:
      return body.replace(at, 4, text);
    case AnswerCharsetCase::kWindows1251:
      // These are the letters of kText in windows-1251, one byte each; the text argument is not
      // used here or in the KOI8-R case. A new kText needs new bytes in both.
      return body.replace(at, 4, "\xCF\xF0\xE8\xE2\xE5\xF2");
    case AnswerCharsetCase::kKoi8r:
      return body.replace(at, 4, "\xF0\xD2\xC9\xD7\xC5\xD4");
    case AnswerCharsetCase::kUtf16LeBom:
      return "\xFF\xFE" + Utf8ToUtf16LE(body.replace(at, 4, text));
    case AnswerCharsetCase::kUtf16BeBom: {
      std::string le = Utf8ToUtf16LE(body.replace(at, 4, text));
      // Swaps the two bytes of each 16-bit unit to get big endian: "<" goes from 3C 00 to 00 3C.
      // The byte-order mark is added afterwards, already in its final order.
      for (std::size_t i = 0; i + 1 < le.size(); i += 2) std::swap(le[i], le[i + 1]);
      return "\xFE\xFF" + le;
    }
  }
  // Reached only if Bytes holds none of the enumerators, as each case above returns.
  return body;
}

// The server and the answer it gives are static and shared by all cases, while the client, its
// connections and its loop come fresh from Client for each one.
class AnswerCharsets : public Client, public testing::WithParamInterface<AnswerCharsetCase> {
 protected:
  // Six letters in twelve bytes of UTF-8. The client is expected to hand out UTF-8 whatever the
  // answer was encoded in, so this is also the value compared with.
  static constexpr const char* kText =
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // "Привет"
  // One server for the table: each test says what to answer, before it calls.
  static void SetUpTestSuite() {
    server_ = new test::TestHttpServer([](auto&, Poco::Net::HTTPServerResponse& resp) {
      // The handler runs on a thread of the server, not on the test's, so it needs the lock to
      // read what Answer has set.
      std::lock_guard lock(mutex_);
      resp.setContentType(content_type_);
      // The length is counted in bytes. UTF-16 bodies contain zero bytes, which is no problem here
      // because a std::string is written by its size.
      resp.setContentLength(static_cast<std::streamsize>(body_.size()));
      resp.send() << body_;
    });
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Sets both values under one lock, so the handler cannot pair the content type of one case with
  // the body of another.
  static void Answer(const std::string& content_type, const std::string& body) {
    std::lock_guard lock(mutex_);
    content_type_ = content_type;
    body_ = body;
  }
  static test::TestHttpServer* server_;
  static std::mutex mutex_;  // guards content_type_ and body_
  static std::string content_type_, body_;
};
test::TestHttpServer* AnswerCharsets::server_ = nullptr;
std::mutex AnswerCharsets::mutex_;
std::string AnswerCharsets::content_type_, AnswerCharsets::body_;

TEST_P(AnswerCharsets, DecideHowTheAnswerIsRead) {
  const AnswerCharsetCase& c = GetParam();
  Answer(c.ContentType, AnswerBody(c, kText));
  const std::string url = server_->Base() + "/soap";
  // A refused answer has to raise an error instead of passing garbled text on. Without charset and
  // declaration XML counts as UTF-8, and the windows-1251 bytes CF F0 are not valid there: CF
  // needs a following byte from 80 to BF.
  if (!c.Read) {
    EXPECT_THROW(Structures(*ByUrl(url)), SoapReadError);
    return;
  }
  const AnswerPtr read = Structures(*ByUrl(url));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->PXInfo, kText);
  EXPECT_EQ(read->IDRequest, "req-42");
}

// Each case leaves one source to decide. Windows1251ByCharset has no declaration, so only the
// header can tell. DeclarationOverCharset has KOI8-R bytes under a utf-8 header, so it reads
// correctly only if the declaration wins. The big-endian case also has its charset in quotes.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerCharsets,
    testing::Values(AnswerCharsetCase{"Windows1251ByCharset", "text/xml; charset=windows-1251", "",
                                      AnswerCharsetCase::kWindows1251, true},
                    AnswerCharsetCase{"Utf16LittleEndianWithBom", "text/xml; charset=utf-16",
                                      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>",
                                      AnswerCharsetCase::kUtf16LeBom, true},
                    AnswerCharsetCase{"Utf16BigEndianWithBom", "text/xml; charset=\"UTF-16\"", "",
                                      AnswerCharsetCase::kUtf16BeBom, true},
                    AnswerCharsetCase{"DeclarationOverCharset", "text/xml; charset=utf-8",
                                      "<?xml version=\"1.0\" encoding=\"KOI8-R\"?>",
                                      AnswerCharsetCase::kKoi8r, true},
                    AnswerCharsetCase{"Utf8", "text/xml; charset=utf-8", "",
                                      AnswerCharsetCase::kUtf8, true},
                    AnswerCharsetCase{"Windows1251WithoutCharset", "text/xml", "",
                                      AnswerCharsetCase::kWindows1251, false}),
    [](const auto& info) { return std::string(info.param.Name); });

// A feature server registered by WSDL address whose WSDL document comes in UTF-16.
TEST_F(Client, AWsdlInUtf16IsRead) {
  // One server plays both parts: a GET is answered with the WSDL, and other requests with a SOAP
  // answer.
  test::TestHttpServer server(
      [](Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) {
        // The port is not known when the handler is written, so the base address comes from the
        // Host header. The SOAP address in the WSDL then leads back to this same server.
        const std::string base = "http://" + req.getHost();
        if (req.getMethod() == "GET") {
          const std::string wsdl =
              "\xFF\xFE" + Utf8ToUtf16LE(*GetWSDLForPortType("IStructuresInfo", base));
          resp.setContentType("text/xml; charset=utf-16");
          resp.setContentLength(static_cast<std::streamsize>(wsdl.size()));
          resp.send() << wsdl;
          return;
        }
        // A fixed ID instead of an echo of "req-42", so the last check shows that the answer came
        // from this handler.
        TServerAnswer answer{"PERBVEE+", TCompression::c_Base64, "from-wsdl", ""};
        SoapMessageWriter w("StructuresResponse", kStructuresInfoNamespace);
        w.AddRecord("return", &answer);
        resp.setContentType("text/xml; charset=utf-8");
        resp.send() << w.Finish();
      });
  auto client = MakeStructuresInfoClient(*http_, "", server.Base() + "/wsdl/IStructuresInfo",
                                         "IStructuresInfoservice", "IStructuresInfoPort", 0, 0, 0);
  ASSERT_TRUE(client);
  EXPECT_EQ(Endpoint(*client), server.Base() + "/soap/IStructuresInfo");
  EXPECT_EQ(Structures(*client)->IDRequest, "from-wsdl");
}

TEST_F(Client, SilentServerFailsAfterTheReceiveTimeout) {
  // The client gets no answer from this listener, so what ends the call is the receive time-out of
  // 300 ms, and the message has to name that limit.
  test::SilentListener silent;
  try {
    Structures(*ByUrl("http://127.0.0.1:" + std::to_string(silent.Port()) + "/soap", 300));
    FAIL() << "no exception";
  } catch (const SoapTimeoutError& e) {
    EXPECT_NE(std::string(e.what()).find("no answer within 300 ms"), std::string::npos) << e.what();
  }
}

TEST_F(Client, AKeptAliveConnectionTakesTheTimeoutOfTheNextCall) {
  // The delay lies between the two time-outs: 1500 ms is well within 20000 but beyond 300. If the
  // first limit stayed on the reused connection, the second call would succeed after 1.5 s and the
  // check would fail.
  SampleFS slow({"--delay", "1500"});
  EXPECT_EQ(Structures(*ByUrl(slow.Soap(), 20000))->IDRequest, "req-42");
  // Same endpoint and loop, so the idle connection is reused; its old 20 s time-out must not
  // stay.
  EXPECT_THROW(Structures(*ByUrl(slow.Soap(), 300)), SoapTimeoutError);
}

// The listener enforces the body limit before the body is read; the handler only learns that
// the body was refused and never sees it.
TEST(ListenerBodyLimit, RefusesOversizedBodiesWith413) {
  // Atomic because the handler counts on the listener's side while the test reads the total at the
  // end.
  std::atomic<int> refused_seen{0};
  HttpListener listener(4);
  // Port 0 again takes a free port, which post asks for with Port(). The last argument, 4096, is
  // the body limit in bytes and comes back to the handler as request.body_limit.
  listener.Activate(
      0,
      [&](HttpRequest& request, const Offload&) -> Awaitable<HttpResponse> {
        if (request.body_too_large) {
          ++refused_seen;
          EXPECT_TRUE(request.body.empty());
          const SoapResponse r = RequestTooLargeResponse(request.body_limit);
          co_return HttpResponse{r.Status, r.ContentType, r.Body};
        }
        // An accepted request is answered with a fault on purpose: its text brings the size of the
        // body and the action back to the test, so status 500 marks the good case here.
        const SoapResponse r =
            SoapFaultResponse("SOAP-ENV:Server", std::to_string(request.body.size()) +
                                                     " bytes, action " + SoapActionOf(request));
        co_return HttpResponse{r.Status, r.ContentType, r.Body};
      },
      4096);
  // Sends one request and returns the status with the fault string. With a Content-Length the
  // server can tell the size from the header; a chunked body does not announce its size, so both
  // ways to the limit need a test.
  auto post = [&](const std::string& body, bool chunked) {
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(listener.Port()));
    Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_POST, "/soap",
                               Poco::Net::HTTPMessage::HTTP_1_1);
    // The header value is sent in quotes, as SOAP 1.1 has it, while the expected fault texts show
    // the action without them.
    req.set("SOAPAction", "\"urn:a#b\"");
    if (chunked) {
      req.setChunkedTransferEncoding(true);
    } else {
      req.setContentLength(static_cast<std::streamsize>(body.size()));
    }
    // A failed send is not the end of the exchange: the refusal may already be on its way, so the
    // response is read regardless.
    try {
      session.sendRequest(req) << body;
    } catch (const Poco::Exception&) {
      // the server may hang up before it has everything
    }
    Poco::Net::HTTPResponse resp;
    std::istream& in = session.receiveResponse(resp);
    std::string text(std::istreambuf_iterator<char>(in), {});
    return std::make_pair(static_cast<int>(resp.getStatus()), SoapMessage(text).FaultString());
  };
  EXPECT_EQ(post(std::string(100, 'x'), false),
            std::make_pair(500, std::string("100 bytes, action urn:a#b")));
  // Exactly 4096 bytes still pass, so the limit is inclusive, also for a chunked body.
  EXPECT_EQ(post(std::string(4096, 'x'), true),
            std::make_pair(500, std::string("4096 bytes, action urn:a#b")));
  const auto big = post(std::string(5000, 'x'), false);
  EXPECT_EQ(big.first, 413);
  EXPECT_EQ(big.second, "Request body exceeds the limit of 4096 bytes");
  EXPECT_EQ(post(std::string(5000, 'x'), true).first, 413);
  // One refusal for the declared length and one for the chunked body; the two accepted requests
  // must not count.
  EXPECT_EQ(refused_seen.load(), 2);
}

// Makes a new self-signed certificate for each test. Since it is its own issuer, the same file can
// serve as the server's certificate and as the client's CA file.
class ClientHttps : public Client {
 protected:
  void SetUp() override {
    Client::SetUp();
    cert_ = (dir_.Path() / "cert.pem").string();
    key_ = (dir_.Path() / "key.pem").string();
    // The URLs name the host by IP address, so the certificate needs a subjectAltName of type IP
    // to match. -nodes leaves the key without a passphrase. If openssl fails, the fatal assertion
    // in SetUp keeps the test body from running.
    ASSERT_EQ(test::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                "-keyout", key_, "-out", cert_, "-days", "1", "-subj",
                                "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}),
              0);
  }
  test::TempDir dir_;
  std::string cert_, key_;
};

TEST_F(ClientHttps, TrustedCertificateWorksByUrlAndByWsdl) {
  SoapClientOptions options;
  options.ca_file = cert_;
  // Replaces the fixture's client before ByUrl or MakeStructuresInfoClient is given *http_, so
  // both calls below use the CA file.
  http_ = std::make_unique<SoapHttpClient>(options);
  SampleFS fs({"--cert", cert_, "--key", key_});
  EXPECT_EQ(Structures(*ByUrl(fs.Soap("https")))->XMLDataPacket, "PERBVEE+");

  // The WSDL is fetched over HTTPS too, and the address found in it must have kept the https
  // scheme.
  auto byWsdl = MakeStructuresInfoClient(*http_, "", fs.Wsdl("https"), "IStructuresInfoservice",
                                         "IStructuresInfoPort", 0, 0, 0);
  EXPECT_EQ(Endpoint(*byWsdl), fs.Soap("https"));
  EXPECT_EQ(Structures(*byWsdl)->IDRequest, "req-42");
}

// Keeps the default http_ without a CA file, so the self-signed certificate has no known issuer.
// The message must mention the certificate, which sets this apart from a server that is not there.
TEST_F(ClientHttps, UnknownCertificateIsRefusedByDefault) {
  SampleFS fs({"--cert", cert_, "--key", key_});
  try {
    Structures(*ByUrl(fs.Soap("https")));
    FAIL() << "no exception";
  } catch (const SoapTransportError& e) {
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }
}

// What a WSDL says of how Structures is called: our two descriptions, and the shapes other
// stacks publish (their own namespace and action, an RPC/literal binding, a binding that
// cannot be found, which is called as every feature server was so far).
TEST(WsdlEndpoint, TheBindingDecidesTheStyleAndTheNames) {
  // The documents are passed in as text, so this host is never contacted; it only has to come back
  // in the location.
  const std::string base = "http://fs.example:9";
  const std::string ours = *GetWSDLForPortType("IStructuresInfo", base);
  const std::string literal = *GetLiteralWSDLForPortType("IStructuresInfo", base);
  // A document/literal service of another stack: its own namespace, prefix and action, the
  // wrapper named by the part that soap:body names.
  const std::string foreign = R"(<?xml version="1.0"?>
<w:definitions xmlns:w="http://schemas.xmlsoap.org/wsdl/" xmlns:s="http://schemas.xmlsoap.org/wsdl/soap/"
    xmlns:fs="http://fs.example/" xmlns:el="http://fs.example/elements" targetNamespace="http://fs.example/">
  <w:message name="In"><w:part name="header" element="el:Other"/><w:part name="body" element="el:Structures"/></w:message>
  <w:portType name="PT"><w:operation name="Structures"><w:input message="fs:In"/></w:operation></w:portType>
  <w:binding name="B" type="fs:PT"><s:binding transport="http://schemas.xmlsoap.org/soap/http"/>
    <w:operation name="Structures"><s:operation soapAction=""/>
      <w:input><s:body use="literal" parts="body"/></w:input></w:operation></w:binding>
  <w:service name="S"><w:port name="P" binding="fs:B"><s:address location="http://fs.example/ws"/></w:port></w:service>
</w:definitions>)";
  // Turns our RPC/encoded description into RPC/literal by rewriting each matching soap:body. The
  // loop ends because the replacement does not contain the text searched for.
  std::string rpc_literal = ours;
  const std::string encoded =
      "use=\"encoded\" encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"";
  for (size_t at; (at = rpc_literal.find(encoded)) != std::string::npos;)
    rpc_literal.replace(at, encoded.size(), "use=\"literal\"");
  std::string unbound = ours;
  // 36 is the length of binding="tns:IStructuresInfobinding" with both quotes. Only the port's
  // reference changes, and the binding itself stays in the document. Should the text no longer
  // occur, replace throws std::out_of_range.
  unbound.replace(unbound.find("binding=\"tns:IStructuresInfobinding\""), 36,
                  "binding=\"tns:Elsewhere\"");
  // The action is optional because an empty one differs from none: the foreign service states
  // soapAction="" and gives an empty string, while a binding that is not found gives nullopt.
  struct Case {
    const char* what;
    std::string wsdl, service, port;
    SoapStyle style;
    std::string name, ns;
    std::optional<std::string> action;
  };
  const std::string soap = base + "/soap/IStructuresInfo";
  // In the foreign document the message has two parts, and parts="body" picks the second. The
  // expected namespace is therefore that of el:Structures, not the targetNamespace. The last case
  // expects the encoded style with empty names.
  const Case cases[] = {
      {"our RPC/encoded description", ours, "IStructuresInfoservice", "IStructuresInfoPort",
       SoapStyle::Encoded, "Structures", std::string(kStructuresInfoNamespace),
       std::string(kStructuresAction)},
      {"our document/literal description", literal, "IStructuresInfoservice", "IStructuresInfoPort",
       SoapStyle::Literal, "Structures", LiteralNamespace(kStructuresInfoNamespace),
       std::string(kStructuresAction)},
      {"another stack's document/literal", foreign, "S", "P", SoapStyle::Literal, "Structures",
       "http://fs.example/elements", std::string()},
      {"RPC/literal", rpc_literal, "IStructuresInfoservice", "IStructuresInfoPort",
       SoapStyle::Literal, "Structures", std::string(kStructuresInfoNamespace),
       std::string(kStructuresAction)},
      {"a binding the document does not hold", unbound, "IStructuresInfoservice",
       "IStructuresInfoPort", SoapStyle::Encoded, "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // Adds the case's description to a failure inside the loop, which would otherwise not show
    // which document was read.
    SCOPED_TRACE(c.what);
    const WsdlEndpoint e = ReadWsdlEndpoint(c.wsdl, "the WSDL", c.service, c.port, "Structures");
    EXPECT_EQ(e.location, c.service == "S" ? "http://fs.example/ws" : soap);
    EXPECT_EQ(e.style, c.style);
    EXPECT_EQ(e.element_name, c.name);
    EXPECT_EQ(e.element_namespace, c.ns);
    EXPECT_EQ(e.soap_action, c.action);
  }
  // A port the service does not have is an error, unlike a missing binding: without the port there
  // is no address to call.
  EXPECT_THROW(ReadWsdlEndpoint(ours, "the WSDL", "IStructuresInfoservice", "Other", "Structures"),
               SoapReadError);
}

}  // namespace
}  // namespace px
