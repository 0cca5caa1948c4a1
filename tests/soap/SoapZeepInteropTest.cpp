// The document/literal face with a SOAP stack written elsewhere that refuses RPC/encoded
// descriptions: zeep (python3-zeep) in strict mode loads our document/literal WSDL and calls
// the operations it describes at the same address as the RPC/encoded ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "InteropSupport.h"
#include "TestSupport.h"
#include "net/HttpListener.h"
#include "soap/SoapDispatch.h"
#include "soap/WsdlDocuments.h"

namespace px {
namespace {

using namespace interop;

// Each test gets its own listener and service, so what one test's calls leave in the service
// cannot satisfy another test's checks.
class Zeep : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kPython)) GTEST_SKIP() << "python3 is not installed";
    // Port 0 lets the system pick a free port, so the address has to be read back from Port() once
    // this call has returned.
    listener_.Activate(0, WsdlAndSoapOf(service_), 1 << 20, "127.0.0.1");
  }

  std::map<std::string, std::string> RunZeep(const std::string& portType) {
    test::ChildProcess python(
        {kPython, std::string(PX_PEER_DIR) + "/zeep_client.py",
         "http://127.0.0.1:" + std::to_string(listener_.Port()) + LiteralWsdlPath(portType)});
    // The output is read to its end before the exit is awaited: a child blocked on a full pipe
    // would never exit.
    const std::string output = python.ReadAll();
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; after a
    // failed run the caller still compares whatever lines were printed.
    EXPECT_EQ(python.Wait(), 0) << output;
    return ParseLines(output);
  }

  // Declared before the listener so that it is destroyed after it: the handlers given to the
  // listener work on this object.
  TestService service_;
  HttpListener listener_{8};
};

TEST_F(Zeep, CallsOrvexPlexaWSDocumentLiteral) {
  auto v = RunZeep("OrvexPlexaWS");
  {
    // Requests are recorded while the listener serves them, so the fields are read under the
    // service's mutex, held for this block only.
    std::lock_guard lock(service_.Mutex);
    EXPECT_EQ(service_.LastRequest.ClientAction, TClientAction::ca2pCommit);
    EXPECT_EQ(service_.LastRequest.StructureName, "U1RSVUNU");
    // The entity belongs to the packet's own text: it must arrive still written as &amp;, not as a
    // bare ampersand.
    EXPECT_EQ(service_.LastRequest.XMLDataPacket, "<tag a=\"1\">&amp; \xC3\xBC</tag>");
    EXPECT_EQ(service_.LastRequest.Compression, TCompression::c_Base64_LZ);
    EXPECT_EQ(service_.LastRequest.IDRequest, "zeep-1");
    EXPECT_EQ(service_.LastRequest.FSGUID, "RlNHVUlE");
    EXPECT_EQ(service_.LastGuid, "{GUID}");
  }
  const std::map<std::string, std::string> expected = {
      {"SetClientRequest.XMLDataPacket", "answer:<tag a=\"1\">&amp; \xC3\xBC</tag>"},
      {"SetClientRequest.Compression", "c_Base64_ZLib"},
      {"SetClientRequest.IDRequest", "zeep-1"},
      {"SetClientRequest.PXInfo", "ca2pCommit"},
      {"GetCertificate.return", "0"},
      {"GetCertificate.RootCert", "ROOT<root-in>"},
      {"GetCertificate.CertFile", "CERT&cert-in"},
      {"GetStructuresList.XMLDataPacket", "PFNUUlVDVFVSRVMvPg=="},
      {"GetStructuresList.Compression", "c_Base64"},
      {"GetStructuresList.IDRequest", "list-id"},
      {"GetStructuresList.PXInfo", "px-info"},
      // A nil answer: the record is there with no property at all.
      {"RemoveFS.XMLDataPacket", "<nil>"},
      {"RemoveFS.Compression", "<nil>"},
      {"RemoveFS.IDRequest", "<nil>"},
      {"RemoveFS.PXInfo", "<nil>"},
  };
  // Whole maps are compared, so a line the script prints beyond these fails the test just as a
  // missing one does.
  EXPECT_EQ(v, expected);
}

TEST_F(Zeep, CallsIWSDLPublishDocumentLiteral) {
  const std::map<std::string, std::string> expected = {
      {"GetPortTypeList", "OrvexPlexaWS,IWSDLPublish"},
      {"GetTypeSystemsList", "urn:PlexaServicesIntf"},
      {"GetWSDLForPortType.binding", "rpc"},
  };
  EXPECT_EQ(RunZeep("IWSDLPublish"), expected);
}

}  // namespace
}  // namespace px
