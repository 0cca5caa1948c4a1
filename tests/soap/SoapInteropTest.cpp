// Interoperability with a SOAP stack written elsewhere: Perl's SOAP::Lite (Debian package
// libsoap-lite-perl), as a client of our OrvexPlexaWS and as a feature server we call.
#include <Poco/URI.h>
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
#include "soap/WsdlDocuments.h"

namespace px {
namespace {

using namespace interop;

// A loopback listener of ours with the given handler.
class Served {
 public:
  // Port 0 lets the system pick a free port, and Base reads back the one chosen, so tests running
  // side by side do not collide. Listening starts in the constructor, which makes Base usable at
  // once.
  explicit Served(HttpHandler handler) { listener_.Activate(0, std::move(handler), 1u << 20); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(listener_.Port()); }

 private:
  HttpListener listener_{8};
};

class Interop : public testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running, so a machine without Perl
  // reports a skip and not a failure.
  void SetUp() override {
    if (!std::filesystem::exists(kPerl)) GTEST_SKIP() << "perl is not installed";
  }
};

TEST_F(Interop, PerlClientLoadsOurWsdlAndCallsOurOperations) {
  // Declared before the server, so it is destroyed after it and outlives the handler that answers
  // from it.
  TestService service;
  Served server(WsdlAndSoapOf(service));
  // The script is given the WSDL address alone and has to learn the SOAP address and the
  // operations from the document we serve.
  test::ChildProcess perl(
      {kPerl, PeerScript("peer_client.pl"), server.Base() + "/wsdl/OrvexPlexaWS"});
  // Read to the end before waiting: a child that fills the pipe would block, and a Wait placed
  // first would never return.
  const std::string output = perl.ReadAll();
  ASSERT_EQ(perl.Wait(), 0) << output;
  auto v = ParseLines(output);

  // SetClientRequest: the record arrived whole and the multi-ref answer was understood.
  {
    // The listener's side fills these fields, so they are read under the service's mutex, and the
    // block releases it early.
    std::lock_guard lock(service.Mutex);
    EXPECT_EQ(service.LastRequest.ClientAction, TClientAction::ca2pCommit);
    EXPECT_EQ(service.LastRequest.StructureName, "U1RSVUNU");
    EXPECT_EQ(service.LastRequest.XMLDataPacket, "<tag a=\"1\">&amp; \xC3\xBC</tag>");
    EXPECT_EQ(service.LastRequest.Compression, TCompression::c_Base64_LZ);
    EXPECT_EQ(service.LastRequest.IDRequest, "perl-1");
    EXPECT_EQ(service.LastRequest.FSGUID, "RlNHVUlE");
  }
  // The packet holds a literal "&amp;" and a non-ASCII letter. Escaping once too often or too
  // seldom, in either direction, would change it.
  EXPECT_EQ(v["SetClientRequest.XMLDataPacket"], "answer:<tag a=\"1\">&amp; \xC3\xBC</tag>");
  EXPECT_EQ(v["SetClientRequest.Compression"], "c_Base64_ZLib");
  EXPECT_EQ(v["SetClientRequest.IDRequest"], "perl-1");
  EXPECT_EQ(v["SetClientRequest.PXInfo"], "ca2pCommit");

  EXPECT_EQ(v["GetCertificate.return"], "0");
  // '<', '>' and '&' in the output parameters check that Perl decodes what our writer escaped.
  EXPECT_EQ(v["GetCertificate.RootCert"], "ROOT<root-in>");
  EXPECT_EQ(v["GetCertificate.CertFile"], "CERT&cert-in");

  EXPECT_EQ(v["GetStructuresList.XMLDataPacket"], "PFNUUlVDVFVSRVMvPg==");
  EXPECT_EQ(v["GetStructuresList.IDRequest"], "list-id");
  EXPECT_EQ(v["GetStructuresList.Compression"], "c_Base64");

  // SetFSAvailableStructures and RemoveFS: the registration record arrived whole.
  {
    std::lock_guard lock(service.Mutex);
    const TFeatureServer& r = service.LastRegistration;
    EXPECT_EQ(r.FeatureTypeName, "VHlwZQ==");
    EXPECT_EQ(r.FeatureTypeGUID, "e1RZUEV9");
    EXPECT_EQ(r.InstanceGUID, "e0lOU1R9");
    EXPECT_EQ(r.URL, "aHR0cDovL2ZzLyA=");
    EXPECT_EQ(r.StructureNames, "PExJU1QvPg==");
    EXPECT_EQ(r.Compression, TCompression::c_Base64);
    EXPECT_EQ(service.LastGuid, "{INST}");
  }
  EXPECT_EQ(v["SetFSAvailableStructures.XMLDataPacket"], "registered:e0lOU1R9");
  EXPECT_EQ(v["SetFSAvailableStructures.IDRequest"], "perl-reg");
  EXPECT_EQ(v["SetFSAvailableStructures.Compression"], "c_Base64");
  EXPECT_EQ(v["RemoveFS.nil"], "yes");
}

class PerlFeatureServer : public Interop {
 protected:
  // The base SetUp's skip leaves that function alone, so this one has to ask IsSkipped itself, or
  // it would go on to start an interpreter that is not there.
  void SetUp() override {
    Interop::SetUp();
    if (IsSkipped()) return;
    perl_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{kPerl, PeerScript("peer_server.pl")});
    // Waits for the script to report its port, so no test calls it before it listens.
    port_ = perl_->ReadListeningPort();
    ASSERT_GT(port_, 0) << "the Perl feature server did not start";
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Shared by the tests that reach the server by different routes. The script answers with the
  // packet behind "perl:" and with action, structure name and FSGUID joined in PXInfo, so one
  // answer shows that those fields arrived. The PXInfo we send, "ignored", must not come back.
  static void ExpectPerlAnswer(StructuresInfoClient& client) {
    TClientRequest r{TClientAction::ca2pUpdateOrInsert,
                     "U1RS",
                     "<d>\xD0\x96</d>",
                     TCompression::c_Base64_ZLib,
                     "id-9",
                     "ignored",
                     "R1VJRA=="};
    const auto a = test::Run(client.Structures(r));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->XMLDataPacket, "perl:<d>\xD0\x96</d>");
    EXPECT_EQ(a->Compression, TCompression::c_Base64_ZLib);
    EXPECT_EQ(a->IDRequest, "id-9");
    EXPECT_EQ(a->PXInfo, "ca2pUpdateOrInsert|U1RS|R1VJRA==");
  }

  std::unique_ptr<test::ChildProcess> perl_;
  int port_ = 0;
  // A member, so it outlives the clients that the tests build on it as locals.
  SoapHttpClient http_;
};

TEST_F(PerlFeatureServer, CalledByFixedUrl) {
  // With a fixed URL the WSDL address, service and port stay empty.
  auto client = MakeStructuresInfoClient(http_, Base() + "/soap/IStructuresInfo", "", "", "", 5000,
                                         5000, 5000);
  ASSERT_TRUE(client);
  ExpectPerlAnswer(*client);
}

TEST_F(PerlFeatureServer, CalledThroughItsWsdlServiceAndPort) {
  // The Perl daemon serves no WSDL of its own; ours for IStructuresInfo points at it.
  const std::string perlBase = Base();
  // perlBase is captured by value, and it becomes the address in the WSDL, so the document comes
  // from our listener while the call goes to Perl. getPath drops any query before the lookup.
  Served wsdl(OnWorkers([perlBase](HttpRequest& req) {
    return FromSoap(AnswerWSDLRequest(Poco::URI(req.path).getPath(), perlBase));
  }));
  auto client =
      MakeStructuresInfoClient(http_, "", wsdl.Base() + "/wsdl/IStructuresInfo",
                               "IStructuresInfoservice", "IStructuresInfoPort", 5000, 5000, 5000);
  ASSERT_TRUE(client);
  ExpectPerlAnswer(*client);
}

TEST_F(PerlFeatureServer, ItsFaultBecomesSoapFault) {
  auto client = MakeStructuresInfoClient(http_, Base() + "/soap/IStructuresInfo", "", "", "", 5000,
                                         5000, 5000);
  TClientRequest r;
  r.StructureName = "FAIL";
  try {
    test::Run(client->Structures(r));
    // Reached if the call returns normally. Another exception type, such as a transport error, is
    // not caught below and fails the test as well.
    FAIL() << "no exception";
  } catch (const SoapFault& f) {
    EXPECT_NE(f.FaultString.find("Perl feature server refuses FAIL"), std::string::npos)
        << f.FaultString;
  }
}

}  // namespace
}  // namespace px
