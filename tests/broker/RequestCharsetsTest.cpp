// Requests in encodings other than UTF-8 over the broker's real listener: the Content-Type
// charset for a document that declares none, UTF-16 with and without a byte-order mark, and
// which of the three (byte-order mark, declaration, charset) decides. The request's
// IDRequest comes back in the answer, so the text read is the text answered.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "BrokerTestSupport.h"
#include "RawHttpClient.h"
#include "codec/Utf16.h"
#include "soap/SoapMessage.h"

namespace px::test {
namespace {

using namespace std::chrono_literals;

const std::string kText = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // "Привет"
const std::string kWindows1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";
const std::string kKoi8r = "\xF0\xD2\xC9\xD7\xC5\xD4";

// How the envelope's bytes are made from its UTF-8 text (with "TEXT" where kText goes).
enum class Bytes { kUtf8, kUtf8Bom, kWindows1251, kKoi8r, kUtf16Le, kUtf16LeBom, kUtf16BeBom };

std::string Encoded(std::string envelope, Bytes bytes) {
  const std::size_t at = envelope.find("TEXT");
  const auto with = [&](const std::string& text) { return envelope.replace(at, 4, text); };
  switch (bytes) {
    case Bytes::kUtf8:
      return with(kText);
    case Bytes::kUtf8Bom:
      return "\xEF\xBB\xBF" + with(kText);
    case Bytes::kWindows1251:
      return with(kWindows1251);
    case Bytes::kKoi8r:
      return with(kKoi8r);
    case Bytes::kUtf16Le:
      return Utf8ToUtf16LE(with(kText));
    case Bytes::kUtf16LeBom:
      return "\xFF\xFE" + Utf8ToUtf16LE(with(kText));
    case Bytes::kUtf16BeBom: {
      std::string le = Utf8ToUtf16LE(with(kText));
      for (std::size_t i = 0; i + 1 < le.size(); i += 2) std::swap(le[i], le[i + 1]);
      return "\xFE\xFF" + le;
    }
  }
  return {};
}

struct CharsetCase {
  const char* Name;
  std::string ContentType;
  std::string Declaration;  // "" for none
  Bytes Body;
  const char* Fault;  // nullptr: the text is read; else part of the Client fault's text
};

void PrintTo(const CharsetCase& c, std::ostream* os) {
  *os << c.Name;
}

std::string Declaration(const char* encoding) {
  return std::string("<?xml version=\"1.0\" encoding=\"") + encoding + "\"?>";
}

std::vector<CharsetCase> CharsetCases() {
  return {
      {"Utf8WithoutCharset", "text/xml", "", Bytes::kUtf8, nullptr},
      {"Utf8ByteOrderMark", "text/xml", "", Bytes::kUtf8Bom, nullptr},
      {"Windows1251ByCharset", "text/xml; charset=windows-1251", "", Bytes::kWindows1251, nullptr},
      {"QuotedCharsetInCapitals", "text/xml; CHARSET=\"Windows-1251\"", "", Bytes::kWindows1251,
       nullptr},
      {"CharsetAmongOtherParameters", "text/xml; action=\"x\"; charset=KOI8-R", "", Bytes::kKoi8r,
       nullptr},
      // The document's own word counts first.
      {"DeclarationOverCharset", "text/xml; charset=windows-1251", Declaration("KOI8-R"),
       Bytes::kKoi8r, nullptr},
      {"DeclaredUtf8OverCharset", "text/xml; charset=windows-1251", Declaration("UTF-8"),
       Bytes::kUtf8, nullptr},
      {"Utf16LittleEndianWithBom", "text/xml; charset=utf-16", Declaration("UTF-16"),
       Bytes::kUtf16LeBom, nullptr},
      {"Utf16BigEndianWithBom", "text/xml; charset=utf-16", Declaration("UTF-16"),
       Bytes::kUtf16BeBom, nullptr},
      {"Utf16WithBomWithoutDeclaration", "text/xml", "", Bytes::kUtf16LeBom, nullptr},
      {"Utf16WithoutBomDeclared", "text/xml; charset=utf-16le", Declaration("UTF-16LE"),
       Bytes::kUtf16Le, nullptr},
      // A byte-order mark is the bytes themselves: it wins over a charset that says otherwise.
      {"Utf16BomUnderAUtf8Charset", "text/xml; charset=utf-8", "", Bytes::kUtf16BeBom, nullptr},
      {"Windows1251WithoutCharset", "text/xml", "", Bytes::kWindows1251, "not valid UTF-8"},
      {"UnknownCharset", "text/xml; charset=x-martian-7", "", Bytes::kUtf8,
       "unknown encoding \"x-martian-7\""},
      {"BytesOutsideTheCharset", "text/xml; charset=us-ascii", "", Bytes::kUtf8,
       "not valid us-ascii text"},
  };
}

class RequestCharsets : public testing::TestWithParam<CharsetCase> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    port_ = ClosedPort();
    server_ = new TestBroker(WriteIni(
        dir_->Path(), "[PX_CONNECTION]\ndef_port=" + std::to_string(port_) +
                          "\nSSL_port=-1\ndb_path=" + (dir_->Path() / "reg.pxdb").string() + "\n"));
    ASSERT_TRUE(server_->Made());
    ASSERT_EQ(server_->StartService(), 0);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  static TempDir* dir_;
  static int port_;
  static TestBroker* server_;
};
TempDir* RequestCharsets::dir_ = nullptr;
int RequestCharsets::port_ = 0;
TestBroker* RequestCharsets::server_ = nullptr;

TEST_P(RequestCharsets, DecideHowTheTextIsRead) {
  const CharsetCase& c = GetParam();
  // A structure nobody serves: the answer is the broker's own, with the request's IDRequest.
  const std::string envelope =
      c.Declaration +
      "<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\"><E:Body>"
      "<o:SetClientRequest xmlns:o=\"urn:PlexaServicesIntf-OrvexPlexaWS\"><Value>"
      "<StructureName>bm9uZQ==</StructureName><Compression>c_Base64</Compression>"
      "<IDRequest>TEXT</IDRequest></Value></o:SetClientRequest></E:Body></E:Envelope>";
  const std::string body = Encoded(envelope, c.Body);
  RawHttpClient client(port_);
  ASSERT_TRUE(
      client.Send("POST /soap/OrvexPlexaWS HTTP/1.1\r\nHost: h\r\nContent-Type: " + c.ContentType +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  const auto answer = client.ReadAnswer(10s);
  const SoapMessage m(answer.body);
  if (c.Fault) {
    EXPECT_EQ(answer.status, 500);
    ASSERT_TRUE(m.IsFault()) << answer.body;
    EXPECT_EQ(m.FaultCode(), "SOAP-ENV:Client");
    EXPECT_NE(m.FaultString().find(c.Fault), std::string::npos) << m.FaultString();
    return;
  }
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto read = m.ReadRecord<TServerAnswer>(m.Result());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->IDRequest, kText);
}

INSTANTIATE_TEST_SUITE_P(Requests, RequestCharsets, testing::ValuesIn(CharsetCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace px::test
