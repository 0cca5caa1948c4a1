// Both faces with a SOAP stack written elsewhere, as installed: suds (python3-suds) loads our
// RPC/encoded WSDL, or the document/literal one, and calls the five operations of
// OrvexPlexaWS through the proxy it builds, with no adaptation of ours or its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "InteropSupport.h"
#include "TestSupport.h"
#include "net/HttpListener.h"
#include "soap/SoapDispatch.h"
#include "soap/WsdlDocuments.h"

namespace px {
namespace {

using namespace interop;

class Suds : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kPython)) GTEST_SKIP() << "python3 is not installed";
    if (test::RunProgram({kPython, "-c", "import suds"}) != 0)
      GTEST_SKIP() << "python3-suds is not installed";
    listener_.Activate(0, WsdlAndSoapOf(service_), 1 << 20, "127.0.0.1");
  }

  TestService service_;
  HttpListener listener_{8};
};

TEST_P(Suds, CallsEveryOperationOfOrvexPlexaWS) {
  const bool literal = GetParam();
  test::ChildProcess python(
      {kPython, std::string(PX_PEER_DIR) + "/suds_client.py",
       "http://127.0.0.1:" + std::to_string(listener_.Port()) +
           (literal ? LiteralWsdlPath("OrvexPlexaWS") : WsdlPath("OrvexPlexaWS"))});
  const std::string output = python.ReadAll();
  ASSERT_EQ(python.Wait(), 0) << output;
  auto v = ParseLines(output);
  {
    std::lock_guard lock(service_.Mutex);
    const TFeatureServer& r = service_.LastRegistration;
    EXPECT_EQ(r.InstanceGUID, "e0lOU1R9");
    EXPECT_EQ(r.URL, "aHR0cDovL2ZzLyA=");
    EXPECT_EQ(r.StructureNames, "PExJU1QvPg==");
    EXPECT_EQ(r.IDRequest, "suds-reg");
    EXPECT_EQ(service_.LastRequest.ClientAction, TClientAction::ca2pCommit);
    // suds escapes a bare "&" but sends a text that looks escaped already ("&amp;") as it is.
    EXPECT_EQ(service_.LastRequest.XMLDataPacket, "<tag a=\"1\">\xC3\xBC & \xC3\xBC</tag>");
    EXPECT_EQ(service_.LastRequest.Compression, TCompression::c_Base64_LZ);
    EXPECT_EQ(service_.LastRequest.FSGUID, "RlNHVUlE");
    EXPECT_EQ(service_.LastGuid, "{GUID}");
  }
  const std::map<std::string, std::string> expected = {
      {"SetFSAvailableStructures.XMLDataPacket", "registered:e0lOU1R9"},
      {"SetFSAvailableStructures.IDRequest", "suds-reg"},
      {"SetClientRequest.XMLDataPacket", "answer:<tag a=\"1\">\xC3\xBC & \xC3\xBC</tag>"},
      {"SetClientRequest.Compression", "c_Base64_ZLib"},
      {"SetClientRequest.IDRequest", "suds-1"},
      {"GetCertificate.return", "0"},
      {"GetCertificate.RootCert", "ROOT<root-in>"},
      {"GetCertificate.CertFile", "CERT&cert-in"},
      {"GetStructuresList.XMLDataPacket", "PFNUUlVDVFVSRVMvPg=="},
      {"GetStructuresList.IDRequest", "list-id"},
      {"RemoveFS", "<nil>"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(v[name], value) << name << "\n" << output;
}

INSTANTIATE_TEST_SUITE_P(Faces, Suds, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Literal" : "Encoded"; });

}  // namespace
}  // namespace px
