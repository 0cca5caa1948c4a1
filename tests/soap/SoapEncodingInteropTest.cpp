// Documents in ISO-8859-1 and in UTF-16 from a SOAP stack written elsewhere (Perl's
// SOAP::Lite): requests of a Perl client, plain and deflate-compressed, and answers of a Perl
// feature server, all with non-ASCII text.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "InteropSupport.h"
#include "ServerCalls.h"
#include "TestSupport.h"
#include "net/HttpListener.h"
#include "soap/SoapDispatch.h"
#include "soap/StructuresInfoClient.h"

namespace px {
namespace {

using namespace interop;

// The service side of the Perl client test: SetClientRequest keeps a copy of what was decoded and
// echoes part of it, while the other calls answer null or 0. The test reads LastRequest under the
// same mutex the handler writes it with.
class Recorder : public OrvexPlexaWS {
 public:
  std::mutex Mutex;  // guards LastRequest
  TClientRequest LastRequest;

  Awaitable<AnswerPtr> SetFSAvailableStructures(const TFeatureServer&,
                                                const CallContext&) override {
    co_return nullptr;
  }
  Awaitable<AnswerPtr> RemoveFS(const std::string&, const CallContext&) override {
    co_return nullptr;
  }
  Awaitable<AnswerPtr> GetStructuresList(const CallContext&) override { co_return nullptr; }
  Awaitable<AnswerPtr> SetClientRequest(const TClientRequest& v, const CallContext&) override {
    {
      // The inner block lets go of the lock before the answer is built, which needs only v and not
      // LastRequest.
      std::lock_guard lock(Mutex);
      LastRequest = v;
    }
    // The answer mixes "à" (C3 A0) with the Cyrillic "Ж" (D0 96). ISO-8859-1 has no byte for the
    // latter, so the client must cope with an answer beyond its own encoding.
    co_return std::make_unique<TServerAnswer>(TServerAnswer{
        "\xC3\xA0 " + v.StructureName, TCompression::c_Base64_ZLib, v.IDRequest, "\xD0\x96"});
  }
  Awaitable<int> GetCertificate(std::string&, std::string&, const CallContext&) override {
    co_return 0;
  }
};

// Our dispatch of a Recorder on a listener of its own, keeping the last request's body as it
// arrived (after any content coding was undone).
class RecordingListener {
 public:
  RecordingListener() {
    listener_.Activate(
        0,
        [this](HttpRequest& req, const Offload& offload) -> Awaitable<HttpResponse> {
          {
            std::lock_guard lock(body_mutex_);
            last_body_ = req.body;
          }
          co_return co_await Dispatched(service, req, offload);
        },
        1 << 20, "127.0.0.1");
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(listener_.Port()) + "/soap/OrvexPlexaWS";
  }
  std::string LastBody() {
    std::lock_guard lock(body_mutex_);
    return last_body_;
  }

  Recorder service;

 private:
  std::mutex body_mutex_;
  std::string last_body_;
  HttpListener listener_{4};  // last: it stops before what it serves goes
};

class Latin1 : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kPerl)) GTEST_SKIP() << "perl is not installed";
  }
};

TEST_P(Latin1, PerlClientRequestIsReadInItsEncoding) {
  RecordingListener broker;
  std::vector<std::string> argv = {kPerl, PeerScript("peer_latin1_client.pl"), broker.Url()};
  if (std::string(GetParam()) == "Deflated") argv.push_back("compress");
  test::ChildProcess perl(argv);
  const std::string output = perl.ReadAll();
  ASSERT_EQ(perl.Wait(), 0) << output;

  // The request really was ISO-8859-1: "ö" as the one byte F6.
  const std::string raw = broker.LastBody();
  EXPECT_NE(raw.find("encoding=\"ISO-8859-1\""), std::string::npos) << raw;
  EXPECT_NE(raw.find("Gr\xF6\xDF"
                     "e"),
            std::string::npos)
      << raw;
  {
    std::lock_guard lock(broker.service.Mutex);
    EXPECT_EQ(broker.service.LastRequest.StructureName,
              "Gr\xC3\xB6\xC3\x9F"
              "e");
    EXPECT_EQ(broker.service.LastRequest.XMLDataPacket,
              "<caf\xC3\xA9 prix=\"5 \xC2\xA3\">na\xC3\xAFve</caf\xC3\xA9>");
    EXPECT_EQ(broker.service.LastRequest.IDRequest, "latin-1");
  }
  auto v = ParseLines(output);
  EXPECT_EQ(v["XMLDataPacket"],
            "\xC3\xA0 Gr\xC3\xB6\xC3\x9F"
            "e");
  EXPECT_EQ(v["PXInfo"], "\xD0\x96");
  EXPECT_EQ(v["Compression"], "c_Base64_ZLib");
}

INSTANTIATE_TEST_SUITE_P(Requests, Latin1, testing::Values("Plain", "Deflated"),
                         [](const auto& info) { return std::string(info.param); });

// SOAP::Lite writes "UTF-16" with a byte-order mark (big endian), "UTF-16LE" and "UTF-16BE"
// without one; each is declared in the document and the content type.
class Utf16 : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kPerl)) GTEST_SKIP() << "perl is not installed";
  }
  // Whether bytes are a UTF-16 document: a byte-order mark, or "<" as a 16-bit unit.
  static bool LooksUtf16(const std::string& bytes) {
    return bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE") ||
           bytes.starts_with(std::string_view("<\0", 2)) ||
           bytes.starts_with(std::string_view("\0<", 2));
  }
};

TEST_P(Utf16, PerlClientRequestIsRead) {
  RecordingListener broker;
  test::ChildProcess perl(
      {kPerl, PeerScript("peer_latin1_client.pl"), broker.Url(), "plain", GetParam()});
  const std::string output = perl.ReadAll();
  ASSERT_EQ(perl.Wait(), 0) << output;
  EXPECT_TRUE(LooksUtf16(broker.LastBody())) << "the request was not UTF-16";
  {
    std::lock_guard lock(broker.service.Mutex);
    EXPECT_EQ(broker.service.LastRequest.StructureName,
              "Gr\xC3\xB6\xC3\x9F"
              "e");
    EXPECT_EQ(broker.service.LastRequest.XMLDataPacket,
              "<caf\xC3\xA9 prix=\"5 \xC2\xA3\">na\xC3\xAFve</caf\xC3\xA9>");
  }
  auto v = ParseLines(output);
  EXPECT_EQ(v["PXInfo"], "\xD0\x96") << output;
}

// A Perl feature server answering in an encoding of its own, declared in the document and
// the content type: the answer is read in it.
struct AnswerEncoding {
  const char* encoding;
  const char* payload;  // UTF-8; the feature server writes it in its encoding
};

void PrintTo(const AnswerEncoding& c, std::ostream* os) {
  *os << c.encoding;
}

class PerlFeatureServerEncodings : public testing::TestWithParam<AnswerEncoding> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kPerl)) GTEST_SKIP() << "perl is not installed";
  }
};

TEST_P(PerlFeatureServerEncodings, AnswerIsReadInIt) {
  test::ChildProcess perl({kPerl, PeerScript("peer_single_fs.pl"), GetParam().encoding});
  const int port = perl.ReadListeningPort();
  ASSERT_GT(port, 0) << "the Perl feature server did not start";
  SoapHttpClient http;
  auto client = MakeStructuresInfoClient(
      http, "http://127.0.0.1:" + std::to_string(port) + "/soap/IStructuresInfo", "", "", "", 5000,
      10000, 5000);
  TClientRequest r;
  r.StructureName = "S";
  r.XMLDataPacket = GetParam().payload;
  r.IDRequest = std::string("fs-") + GetParam().encoding;
  const auto a = test::Run(client->Structures(r));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->XMLDataPacket, std::string("perl:") + GetParam().payload);
  EXPECT_EQ(a->PXInfo,
            "Gr\xC3\xBC\xC3\x9F"
            "e aus Perl");
  EXPECT_EQ(a->IDRequest, r.IDRequest);
}

constexpr const char* kLatinText = "<d>\xC3\xA9t\xC3\xA9 \xC3\xBF</d>";
constexpr const char* kCyrillicAndEuro = "<d>\xD0\x9F\xD1\x80\xD0\xB8 \xE2\x82\xAC</d>";

INSTANTIATE_TEST_SUITE_P(Answers, PerlFeatureServerEncodings,
                         testing::Values(AnswerEncoding{"ISO-8859-1", kLatinText},
                                         AnswerEncoding{"UTF-16", kCyrillicAndEuro},
                                         AnswerEncoding{"UTF-16LE", kCyrillicAndEuro},
                                         AnswerEncoding{"UTF-16BE", kCyrillicAndEuro}),
                         [](const auto& info) {
                           std::string name = info.param.encoding;
                           std::erase(name, '-');
                           return name;
                         });

INSTANTIATE_TEST_SUITE_P(Encodings, Utf16, testing::Values("UTF-16", "UTF-16LE", "UTF-16BE"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace px
