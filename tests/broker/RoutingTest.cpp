// Which instance a client's request goes to when several serve its structure, under each
// routing policy: two live sample feature servers and one whose port nothing listens on,
// registered in that order of their GUIDs (the registry's order).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BrokerTestSupport.h"

namespace px::test {
namespace {

using C = TCompression;

constexpr const char* kDead = "{1DEAD000-0000-0000-0000-000000000000}";
constexpr const char* kFirstLive = "{2A000000-0000-0000-0000-000000000000}";
constexpr const char* kSecondLive = "{3B000000-0000-0000-0000-000000000000}";

struct RoutingCase {
  const char* policy;
  // For six requests in a row: the code of each answer (0: the feature server's data), and
  // which instance answered it ('D' none, 'A' the first live one, 'B' the second).
  std::vector<int> codes;
  std::string answered_by;
  bool passes_on;  // the log tells of a request going on to the next instance
};

void PrintTo(const RoutingCase& c, std::ostream* os) {
  *os << c.policy;
}

class RoutingTest : public ::testing::TestWithParam<RoutingCase> {
 protected:
  // A sample feature server recording what it receives; its SOAP address.
  std::string StartFS(std::unique_ptr<ChildProcess>& proc, const std::string& record) {
    proc = std::make_unique<ChildProcess>(std::vector<std::string>{
        PX_SAMPLE_FS, "--port", "0", "--mode", "echo", "--record", record});
    const int port = proc->ReadListeningPort();
    EXPECT_GT(port, 0);
    return "http://127.0.0.1:" + std::to_string(port) + "/soap/IStructuresInfo";
  }

  TempDir dir;
};

TEST_P(RoutingTest, RequestsGoWhereThePolicySays) {
  const RoutingCase& c = GetParam();
  TestBroker server(
      WriteIni(dir.Path(), "[PX_CONNECTION]\ndef_port=" + std::to_string(ClosedPort()) +
                               "\nSSL_port=-1\ndb_path=" + (dir / "reg.pxdb") +
                               "\nconnect_timeout(s)=2\nreceive_timeout(s)=3\nsend_timeout(s)=3\n"
                               "route_policy=" +
                               c.policy + "\n[PX]\ncertificate_path=" + (dir / "certs") + "\n"));
  ASSERT_TRUE(server.Made());
  ASSERT_EQ(server->StartService(), 0);
  std::unique_ptr<ChildProcess> a, b;
  const std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/soap";
  for (const auto& [guid, url] : {std::pair<std::string, std::string>{kDead, dead},
                                  {kFirstLive, StartFS(a, dir / "a.txt")},
                                  {kSecondLive, StartFS(b, dir / "b.txt")}}) {
    ASSERT_EQ(ResultCode(*server.SetFSAvailableStructures(
                  Registration(C::c_Base64, guid, "{T}", url, StructuresXml({"Orders"})))),
              0);
  }

  std::vector<int> codes;
  std::string answered_by;
  for (int i = 0; i < 6; ++i) {
    const std::string mark = "<N>" + std::to_string(i) + "</N>";
    TClientRequest request = Request(C::c_Base64, "Orders");
    request.XMLDataPacket = EncodePayload(mark, C::c_Base64);
    const auto answer = server.SetClientRequest(request);
    ASSERT_TRUE(answer);
    const std::string data = Decoded(answer->XMLDataPacket, answer->Compression);
    codes.push_back(data == mark ? 0 : ResultCode(*answer));
    // The feature servers record the request as it came, its packet encoded.
    const bool by_a = ReadFile(dir / "a.txt").find(request.XMLDataPacket) != std::string::npos;
    const bool by_b = ReadFile(dir / "b.txt").find(request.XMLDataPacket) != std::string::npos;
    answered_by += by_a && by_b ? '?' : by_a ? 'A' : by_b ? 'B' : 'D';
  }
  EXPECT_EQ(codes, c.codes);
  EXPECT_EQ(answered_by, c.answered_by);
  // pxserver evicts the dead instance at its first failed call, whatever the policy.
  const auto registry = server->Registry();
  EXPECT_FALSE(registry->FindByInstance(kDead));
  EXPECT_TRUE(registry->FindByInstance(kFirstLive));
  EXPECT_TRUE(registry->FindByInstance(kSecondLive));
  EXPECT_EQ(server.log.Text().find("goes on to the next feature server") != std::string::npos,
            c.passes_on);
  server->StopService();
}

INSTANTIATE_TEST_SUITE_P(
    Policies, RoutingTest,
    ::testing::Values(
        // Today's routing: the first instance; the request that finds it dead gets code 7.
        RoutingCase{"first", {7, 0, 0, 0, 0, 0}, "DAAAAA", false},
        // Turns over the instances serving the structure at each request: the dead one's
        // turn fails (and evicts it), then the two live ones alternate.
        RoutingCase{"round_robin", {7, 0, 0, 0, 0, 0}, "DBABAB", false},
        // The dead instance refuses the connection: the request goes on to the next.
        RoutingCase{"failover", {0, 0, 0, 0, 0, 0}, "AAAAAA", true}),
    [](const auto& info) { return std::string(info.param.policy); });

}  // namespace
}  // namespace px::test
