// pxdesk's server object in this process: its start and stop over the real pool (SQLite's
// ODBC driver behind a data-link file), real listeners on loopback, SOAP clients and the
// sample feature server.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iterator>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BrokerTestSupport.h"
#include "DeskTestSupport.h"
#include "TestSupport.h"
#include "db/OdbcConnection.h"
#include "soap/OrvexPlexaWSClient.h"

namespace px::desk {
namespace {

using C = TCompression;
// Most registrations below use this one instance and type GUID, so a test can tell from a row
// count of one that nothing was written twice.
const std::string kInstance = "{0D3C3F44-8F0D-4E37-9D5B-1A1F2C3D4E5F}";
const std::string kType = "{6A1B2C3D-4E5F-4061-8273-9A8B7C6D5E4F}";

// A test gets its own temporary folder, with a data link, an SQLite registry and an INI file in
// it, so the rows it counts come from its own calls. Servers are locals of the test bodies and are
// therefore gone before the fixture's log and folder.
class DeskServerTest : public ::testing::Test {
 protected:
  DeskServerTest() {
    // The data link has to be written first, because the tables are created over a connection
    // opened through it.
    test::WriteSqliteDataLink(udl_, folder_ / "registry.db");
    test::CreateRegistryTables(udl_);
  }

  // A server whose INI file names the registry, a free port and `extra` lines of
  // PX_CONNECTION; started unless told otherwise.
  std::unique_ptr<test::TestDesk> Server(const std::string& extra, bool start = true) {
    // The port is kept in port_, where Client() picks it up, so a client can be made only after
    // Server() has run.
    port_ = px::test::ClosedPort();
    // `extra` comes last so that its lines fall under [PX_CONNECTION]; a key of another section
    // would be read in the wrong place.
    test::WriteBytes(ini_,
                     "[PX_TYPE]\nname=Desk under test\ni_guid={1D1D1D1D-0000-0000-0000-"
                     "000000000001}\nplexa_guid={2E2E2E2E-0000-0000-0000-000000000002}\n"
                     "[PX_CONNECTION]\ndef_port=" +
                         std::to_string(port_) + "\nwork_UDL=" + udl_ + "\n" + extra);
    auto server = std::make_unique<test::TestDesk>(ini_, log_);
    EXPECT_TRUE(server->Made());
    if (start) {
      // A result of 0 does not prove that the server listens: a start whose pool fails returns 0
      // as well. Tests that need listeners therefore assert IsStarted() themselves.
      EXPECT_EQ(server->StartService(), 0);
    }
    return server;
  }

  OrvexPlexaWSClient Client() const {
    return OrvexPlexaWSClient("http://127.0.0.1:" + std::to_string(port_) + "/soap/OrvexPlexaWS",
                              60000);
  }

  // Counts over a connection of its own, outside the server's pool, so it sees committed rows and
  // leaves LentCount() alone. The table name goes into the SQL text as it is, so pass literals.
  int Rows(const std::string& table) {
    auto connection = OpenOdbcConnection({udl_, "", "", ""}, "FreeTDS");
    auto query = connection->CreateQuery();
    // The alias gives the count a column name by which FieldText can fetch it.
    query->SetSql("select count(*) AS N from " + table);
    query->Open();
    return std::stoi(query->FieldText("N"));
  }

  // Declared first because udl_ and ini_ are built from it, and members are initialised in the
  // order of their declaration.
  test::TempFolder folder_;
  const std::string udl_ = folder_ / "MSSQL.udl";
  const std::string ini_ = folder_ / "pxdesk.ini";
  px::test::TestLog log_;
  int port_ = 0;
};

// The sample feature server as a child process. Port 0 lets it take a free port, which is then
// read back from the process, so runs side by side do not collide.
struct SampleFs {
  explicit SampleFs(const std::string& mode)
      : proc({PX_SAMPLE_FS, "--port", "0", "--mode", mode}), port(proc.ReadListeningPort()) {}
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port) + "/soap/IStructuresInfo";
  }
  // Must stay declared before port, whose initialiser reads from the running process.
  px::test::ChildProcess proc;
  int port;
};

// Without a first start there is no pool and no registry, and the operations return a null answer.
// That differs from a refusal, which is an answer carrying a result code.
TEST_F(DeskServerTest, BeforeTheFirstStartEveryOperationAnswersNothing) {
  auto server = Server("", /*start=*/false);
  EXPECT_FALSE(server->IsActive());
  EXPECT_EQ(server->GetStructuresList(), nullptr);
  EXPECT_EQ(server->RemoveFS(kInstance), nullptr);
  EXPECT_EQ(server->SetClientRequest(px::test::Request(C::c_Base64, "Orders")), nullptr);
  EXPECT_EQ(server->SetFSAvailableStructures(
                px::test::Registration(C::c_Base64, kInstance, kType, "http://127.0.0.1:1/",
                                       px::test::StructuresXml({"Orders"}))),
            nullptr);
  EXPECT_EQ(server->Pool(), nullptr);
}

TEST_F(DeskServerTest, APoolWhoseFirstConnectionFailsStartsNoListenerAtAnyStart) {
  auto server = Server("", /*start=*/false);
  // The server is already made from its INI file here; the data link is needed when the start
  // opens the first connection, so removing it now makes the start fail and not the making.
  std::filesystem::remove(udl_);
  for (int start = 1; start <= 2; ++start) {
    // The failure shows in the state and the log, not in the return value, which stays 0.
    EXPECT_EQ(server->StartService(), 0);
    EXPECT_FALSE(server->IsStarted());
    EXPECT_FALSE(server->IsActive());
    EXPECT_EQ(server->HttpPort(), 0);
  }
  const std::string log = log_.Text();
  // This line is logged by both starts, unlike the connection's own error report, which is counted
  // next.
  EXPECT_EQ(test::CountOf(log, "[ERROR] Failed \"create connection pool\"! \r\n"), 2) << log;
  // The pool is made once: the failed connection is reported by the first start only.
  EXPECT_EQ(test::CountOf(log, test::ErrorReport("DB pooling", "Create MS SQL connection")), 1);
  EXPECT_EQ(log.find("Run WSDL service"), std::string::npos);
}

TEST_F(DeskServerTest, StopAndStartReuseThePool) {
  auto server = Server("DB_Connect_Count=2\n");
  ASSERT_TRUE(server->IsStarted());
  // Kept to compare addresses after the restart: an equal pointer shows that the same pool object
  // is still in use.
  const ConnectionPool* pool = server->Pool();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->UsableCount(), 2);
  EXPECT_EQ(server->StopService(), 0);
  EXPECT_FALSE(server->IsStarted());
  // IsActive() asks whether the registry exists, not whether listeners run, so it stays true after
  // a stop.
  EXPECT_TRUE(server->IsActive());
  EXPECT_EQ(server->StartService(), 0);
  EXPECT_TRUE(server->IsStarted());
  EXPECT_EQ(server->Pool(), pool);
  auto answer = Client().GetStructuresList();
  ASSERT_TRUE(answer);
  // Nothing has been registered, and the listing of an empty registry answers code 5. Getting it
  // over HTTP also shows that the listener is back on the same port.
  EXPECT_EQ(px::test::ResultCode(*answer), 5);
  const std::string log = log_.Text();
  // Two starts and one stop, each logged once.
  EXPECT_EQ(test::CountOf(log, "[NOTE] Run WSDL service, port " + std::to_string(port_)), 2);
  EXPECT_EQ(test::CountOf(log, "[NOTE] Stop all WSDL service"), 1);
}

TEST_F(DeskServerTest, AConfiguredProxyIsReportedAtEveryStartAndNeverListens) {
  auto server = Server("proxy_host=proxy.local\nproxy_port=3128\n");
  // The proxy settings cost an error report but do not keep the server from starting.
  EXPECT_TRUE(server->IsStarted());
  server->StopService();
  server->StartService();
  const std::string log = log_.Text();
  // One report for the first start and one for the restart.
  EXPECT_EQ(test::CountOf(log, test::ErrorReport("PX Setings", "Starting TCP/IP  top server")), 2)
      << log;
  EXPECT_EQ(log.find("[START] TCP/IP top server"), std::string::npos);
}

// Pool of two, twenty requests at once: listing and routing through the sample feature
// server all answer, and every connection is back in the pool afterwards.
TEST_F(DeskServerTest, TwentyConcurrentRequestsShareAPoolOfTwo) {
  SampleFs fs("echo");
  auto server = Server("DB_Connect_Count=2\nReceiveTimeout=60000\n");
  ASSERT_TRUE(server->IsStarted());
  // The structure has to be registered before the tasks start, since both the listing and the
  // routing look for Orders.
  ASSERT_EQ(px::test::ResultCode(*Client().SetFSAvailableStructures(px::test::Registration(
                C::c_Base64, kInstance, kType, fs.Url(), px::test::StructuresXml({"Orders"})))),
            0);

  std::vector<std::future<bool>> answers;
  for (int i = 0; i < 20; ++i) {
    // launch::async gives the task a thread of its own; with the default policy it could be
    // deferred until get() and the requests would run one after another.
    answers.push_back(std::async(std::launch::async, [this, i] {
      auto client = Client();
      // Even numbers ask for the listing, odd ones route an order: ten of each kind.
      if (i % 2 == 0) {
        auto answer = client.GetStructuresList();
        return answer && px::test::Decoded(answer->XMLDataPacket, answer->Compression)
                                 .find("<Structure name=\"Orders\"/>") != std::string::npos;
      }
      // For the odd numbers 1, 3, 5, 7 the remainder is 1, 0, 2, 1, so the routed requests are
      // spread over the encodings with values 0 to 2.
      const C c = static_cast<C>(i % 3);
      auto request = px::test::Request(c, "Orders", "<order n=\"" + std::to_string(i) + "\"/>");
      // The ID and the payload both carry the number, so an answer handed to the wrong caller
      // counts as incorrect.
      request.IDRequest = "concurrent-" + std::to_string(i);
      auto answer = client.SetClientRequest(request);
      return answer && answer->IDRequest == request.IDRequest && answer->Compression == c &&
             px::test::Decoded(answer->XMLDataPacket, c) ==
                 "<order n=\"" + std::to_string(i) + "\"/>";
    }));
  }
  int correct = 0;
  // get() also waits for the task, so the pool is looked at below only after the last request has
  // finished.
  for (auto& answer : answers) correct += answer.get() ? 1 : 0;
  EXPECT_EQ(correct, 20);
  EXPECT_EQ(server->Pool()->LentCount(), 0);
  for (const auto& slot : server->Pool()->Slots()) EXPECT_TRUE(slot.free);
}

// Registrations of one instance that overlap, started together in rounds: exactly one is
// accepted and the registry holds its rows once. `servers` servers share the registry, so
// from the second on only the transaction keeps them apart.
void RegisterAtOnce(const std::vector<test::TestDesk*>& servers, int at_once, int rounds) {
  // The round number becomes the last digit of the instance GUID. It has room for one digit, so
  // keep `rounds` at 10 or below.
  for (int round = 0; round < rounds; ++round) {
    const std::string instance =
        "{0D3C3F44-8F0D-4E37-9D5B-00000000000" + std::to_string(round) + "}";
    // The latch and the GUID are captured by reference. That holds because the futures are
    // declared after them and are waited for before the round ends.
    std::latch go(at_once);
    std::vector<std::future<int>> codes;
    for (int i = 0; i < at_once; ++i) {
      // Calls are dealt out in turn: eight calls over two servers give four to each.
      test::TestDesk* server = servers[static_cast<size_t>(i) % servers.size()];
      codes.push_back(std::async(std::launch::async, [&go, &instance, server] {
        const TFeatureServer registration =
            px::test::Registration(C::c_Base64, instance, kType, "http://127.0.0.1:1/soap",
                                   px::test::StructuresXml({"Orders", "Invoices"}));
        // The registration is built before this point, so the threads leave the latch with nothing
        // left to do but the call, which makes them overlap.
        go.arrive_and_wait();
        auto answer = server->SetFSAvailableStructures(registration);
        // A null answer becomes -1, which matches neither code counted below and so fails the
        // round.
        return answer ? px::test::ResultCode(*answer) : -1;
      }));
    }
    std::vector<int> results;
    for (auto& code : codes) results.push_back(code.get());
    // Code 0 is the accepted registration and 2 the refusal of an instance already registered.
    // With eight calls that makes one 0 and seven 2s.
    EXPECT_EQ(std::count(results.begin(), results.end(), 0), 1) << "round " << round;
    EXPECT_EQ(std::count(results.begin(), results.end(), 2), at_once - 1) << "round " << round;
  }
}

TEST_F(DeskServerTest, OverlappingRegistrationsOfOneInstanceAcceptExactlyOne) {
  // Eight connections for eight calls, so the calls can meet in the registry and need not queue
  // for the pool.
  auto server = Server("DB_Connect_Count=8\nReceiveTimeout=60000\n");
  ASSERT_TRUE(server->IsStarted());
  RegisterAtOnce({server.get()}, 8, 3);
  // Three rounds register three instances, hence three addresses. They share kType, so there is
  // one type row, and two structures apiece make six.
  EXPECT_EQ(Rows("FS_ADRESS"), 3);
  EXPECT_EQ(Rows("FS_TYPE"), 1);
  EXPECT_EQ(Rows("FS_STRUCTURE"), 6);
  EXPECT_EQ(server->Pool()->LentCount(), 0);
}

TEST_F(DeskServerTest, TwoServersOnOneRegistryAcceptOneOfOverlappingRegistrations) {
  // SQLite's driver waits for a lock until its busy time-out; a short one keeps the loser's
  // wait short before it runs again.
  test::WriteDataLink(udl_, {"[oledb]",
                             "Provider=MSDASQL.1;Extended Properties=\"Driver=SQLite3;"
                             "Timeout=1000;Database=" +
                                 (folder_ / "registry.db") + "\""});
  // Made after the data link is rewritten, because the pool connects through it at the start. The
  // second server reads the same INI file and so reaches the same registry.
  auto first = Server("DB_Connect_Count=2\n");
  auto second = std::make_unique<test::TestDesk>(ini_, log_);
  ASSERT_TRUE(second->Made());
  (*second)->SetHttpPort(0);
  second->StartService();
  // With its HTTP port set to 0 the second server is called in the process, so what matters is
  // that its start got past the pool.
  ASSERT_TRUE(second->IsActive());
  RegisterAtOnce({first.get(), second.get()}, 8, 3);
  EXPECT_EQ(Rows("FS_ADRESS"), 3);
  EXPECT_EQ(Rows("FS_STRUCTURE"), 6);
}

// Refused for its empty structure list, or failed: nothing is written, so the instance can be
// registered at the next attempt.
TEST_F(DeskServerTest, RefusedOrFailedRegistrationsWriteNothing) {
  auto server = Server("");
  auto client = Client();
  auto refused = client.SetFSAvailableStructures(
      px::test::Registration(C::c_Base64_LZ, kInstance, kType, "http://127.0.0.1:1/soap",
                             "<LIST><OTHER name=\"x\"/></LIST>"));
  ASSERT_TRUE(refused);
  // The packet decodes and is well-formed XML, but it holds no Structure element; code 5 reports
  // the empty list.
  EXPECT_EQ(px::test::ResultCode(*refused), 5);
  EXPECT_EQ(Rows("FS_TYPE"), 0);
  EXPECT_EQ(Rows("FS_ADRESS"), 0);
  EXPECT_EQ(Rows("FS_STRUCTURE"), 0);
  // The same instance as before: a row left behind by the refusal would make this answer 2 instead
  // of 0.
  auto again = client.SetFSAvailableStructures(px::test::Registration(
      C::c_Base64, kInstance, kType, "http://127.0.0.1:1/soap", px::test::StructuresXml({"A"})));
  EXPECT_EQ(px::test::ResultCode(*again), 0);

  const std::string other = "{7B7B7B7B-0000-0000-0000-000000000007}";
  auto failed = client.SetFSAvailableStructures(
      px::test::Registration(C::c_Base64, other, "{8C8C8C8C-0000-0000-0000-000000000008}",
                             "http://127.0.0.1:1/soap", "this is not XML"));
  // Text that cannot be parsed is a failure, code 8, and not a refusal.
  EXPECT_EQ(px::test::ResultCode(*failed), 8);
  // The one row belongs to the registration accepted above. The failed one named a different type
  // GUID, so a leftover of it would show as a second row.
  EXPECT_EQ(Rows("FS_TYPE"), 1);
  EXPECT_EQ(Rows("FS_ADRESS"), 1);
  EXPECT_NE(log_.Text().find(test::ErrorReport(
                "PX Setings", "Set FS avaliable structures. Request(REG-" + other + ")")),
            std::string::npos);
}

TEST_F(DeskServerTest, EveryOtherPathGetsThePlainListingOfThePublishedInterfaces) {
  auto server = Server("");
  Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port_));
  for (const std::string path : {"/", "/anything?info", "/index.html"}) {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    // Reads the body to its end, which the session needs before it can send the next request over
    // the same connection.
    std::string body(std::istreambuf_iterator<char>(session.receiveResponse(response)), {});
    EXPECT_EQ(response.getStatus(), 200) << path;
    EXPECT_NE(body.find(" - WSDL documents"), std::string::npos) << path;
    EXPECT_NE(body.find("OrvexPlexaWS"), std::string::npos) << path;
    EXPECT_EQ(body.find("PX_INFO"), std::string::npos) << path;
  }
}

TEST_F(DeskServerTest, AHungFeatureServerGetsOnlyItsShareOfCalls) {
  SampleFs fs("echo");
  px::test::SilentListener hung;
  const std::string hung_url =
      "http://127.0.0.1:" + std::to_string(hung.Port()) + "/soap/IStructuresInfo";
  // One running call per feature server and no queue, so a second call to the hung one is turned
  // away at once. The receive time-out of 3000 ms ends the first.
  auto server = Server("FsMaxCalls=1\nFsQueueLength=0\nConnectTimeout=2000\nReceiveTimeout=3000\n");
  ASSERT_TRUE(server->IsStarted());
  ASSERT_EQ(px::test::ResultCode(*server->SetFSAvailableStructures(px::test::Registration(
                C::c_Base64, kInstance, kType, hung_url, px::test::StructuresXml({"Hung"})))),
            0);
  ASSERT_EQ(px::test::ResultCode(*server->SetFSAvailableStructures(
                px::test::Registration(C::c_Base64, "{0D3C3F44-8F0D-4E37-9D5B-1A1F2C3D4E60}", kType,
                                       fs.Url(), px::test::StructuresXml({"Orders"})))),
            0);
  auto waiting = std::async(std::launch::async, [&] {
    return px::test::ResultCode(*server->SetClientRequest(px::test::Request(C::c_Base64, "Hung")));
  });
  // Without this wait the second request could run first, take the single place itself and hang in
  // place of the other.
  ASSERT_TRUE(px::test::WaitUntil([&] { return server->RunningCalls(hung_url) == 1; }));
  EXPECT_EQ(px::test::ResultCode(*server->SetClientRequest(px::test::Request(C::c_Base64, "Hung"))),
            7);
  // Still one running call means the refusal came while the first was waiting, not after it timed
  // out.
  EXPECT_EQ(server->RunningCalls(hung_url), 1) << "the second call did not wait";
  // The limit counts per feature server: the place held by the hung one does not stop a call to
  // the other.
  const auto answer = server->SetClientRequest(px::test::Request(C::c_Base64, "Orders"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(px::test::Decoded(answer->XMLDataPacket, answer->Compression), "<DATA/>");
  // The hung call ends with the same code 7 as the one that was turned away.
  EXPECT_EQ(waiting.get(), 7);
  EXPECT_EQ(Rows("FS_ADRESS"), 2) << "pxdesk keeps a failing feature server registered";
}

// The routing policies over two live instances and one whose port nothing listens on,
// registered in that order of their GUIDs: pxdesk keeps the dead one registered, so under
// `first` every request finds it again.
struct DeskRoutingCase {
  const char* policy;
  std::vector<int> codes;   // of six requests in a row; 0: the feature server's data
  std::string answered_by;  // 'D' none, 'A' the first live instance, 'B' the second
};

// GoogleTest finds this by argument-dependent lookup and prints the policy's name for the
// parameter; otherwise it would dump the bytes of the struct.
void PrintTo(const DeskRoutingCase& c, std::ostream* os) {
  *os << c.policy;
}

// The parameter interface is added separately because DeskServerTest already derives from
// ::testing::Test, which TestWithParam would bring in a second time.
class DeskRouting : public DeskServerTest, public ::testing::WithParamInterface<DeskRoutingCase> {};

TEST_P(DeskRouting, RequestsGoWhereThePolicySays) {
  const DeskRoutingCase& c = GetParam();
  auto server = Server(std::string("RoutePolicy=") + c.policy + "\nConnectTimeout=2000\n");
  ASSERT_TRUE(server->IsStarted());
  // The process goes into a variable of the caller, so it outlives the registration loop; the URL
  // is what the loop needs.
  auto start_fs = [&](std::unique_ptr<px::test::ChildProcess>& proc, const std::string& record) {
    proc = std::make_unique<px::test::ChildProcess>(std::vector<std::string>{
        PX_SAMPLE_FS, "--port", "0", "--mode", "echo", "--record", record});
    return "http://127.0.0.1:" + std::to_string(proc->ReadListeningPort()) +
           "/soap/IStructuresInfo";
  };
  std::unique_ptr<px::test::ChildProcess> a, b;
  const std::string dead = "http://127.0.0.1:" + std::to_string(px::test::ClosedPort()) + "/soap";
  for (const auto& [guid, url] :
       {std::pair<std::string, std::string>{"{1DEAD000-0000-0000-0000-000000000000}", dead},
        {"{2A000000-0000-0000-0000-000000000000}", start_fs(a, folder_ / "a.txt")},
        {"{3B000000-0000-0000-0000-000000000000}", start_fs(b, folder_ / "b.txt")}}) {
    ASSERT_EQ(px::test::ResultCode(*server->SetFSAvailableStructures(px::test::Registration(
                  C::c_Base64, guid, kType, url, px::test::StructuresXml({"Orders"})))),
              0);
  }
  std::vector<int> codes;
  std::string answered_by;
  for (int i = 0; i < 6; ++i) {
    // A different payload for each request, so that the record files show which server received
    // which one.
    const std::string mark = "<N>" + std::to_string(i) + "</N>";
    TClientRequest request = px::test::Request(C::c_Base64, "Orders");
    request.XMLDataPacket = EncodePayload(mark, C::c_Base64);
    const auto answer = server->SetClientRequest(request);
    ASSERT_TRUE(answer);
    // The echoed payload stands for success and is noted as 0; otherwise the answer is read as a
    // result code.
    codes.push_back(px::test::Decoded(answer->XMLDataPacket, answer->Compression) == mark
                        ? 0
                        : px::test::ResultCode(*answer));
    // The record is searched for the packet in its encoded form, as it was sent.
    const bool by_a =
        px::test::ReadFile(folder_ / "a.txt").find(request.XMLDataPacket) != std::string::npos;
    const bool by_b =
        px::test::ReadFile(folder_ / "b.txt").find(request.XMLDataPacket) != std::string::npos;
    // 'D' means that neither live server saw the request. '?' means that both did, which no
    // expected string contains, so a request delivered twice fails the test.
    answered_by += by_a && by_b ? '?' : by_a ? 'A' : by_b ? 'B' : 'D';
  }
  EXPECT_EQ(codes, c.codes);
  EXPECT_EQ(answered_by, c.answered_by);
  EXPECT_EQ(Rows("FS_ADRESS"), 3) << "pxdesk keeps a failing feature server registered";
}

// In registration order the servers are dead, A, B. `first` meets the dead one six times;
// `round_robin` moves on by one per request, giving 7, 0, 0 and again 7, 0, 0; `failover` goes
// past the dead one within the same request, so A answers all six with 0.
INSTANTIATE_TEST_SUITE_P(
    Policies, DeskRouting,
    ::testing::Values(DeskRoutingCase{"first", {7, 7, 7, 7, 7, 7}, "DDDDDD"},
                      DeskRoutingCase{"round_robin", {7, 0, 0, 7, 0, 0}, "DABDAB"},
                      DeskRoutingCase{"failover", {0, 0, 0, 0, 0, 0}, "AAAAAA"}),
    [](const auto& info) { return std::string(info.param.policy); });

TEST_F(DeskServerTest, RegistrationFromOutsideAdminNetworksIsRefused) {
  auto server = Server("AdminNetworks=10.0.0.0/8, fd00::/8\n");
  ASSERT_TRUE(server->IsStarted());
  // The refusal reaches the client as a SOAP fault, not as an answer with a result code.
  EXPECT_THROW(Client().SetFSAvailableStructures(
                   px::test::Registration(C::c_Base64, kInstance, kType, "http://127.0.0.1:1/x",
                                          px::test::StructuresXml({"Orders"}))),
               SoapFault);
  EXPECT_THROW(Client().RemoveFS(kInstance), SoapFault);
  EXPECT_EQ(Rows("FS_ADRESS"), 0);
  // Listing is not bound to the admin networks and still answers.
  EXPECT_TRUE(Client().GetStructuresList());
}

TEST_F(DeskServerTest, BodiesInFlightAreBoundedByTheSetting) {
  auto server = Server("MaxInFlightMB=1\n");
  ASSERT_TRUE(server->IsStarted());
  Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port_));
  Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/soap/OrvexPlexaWS",
                                 Poco::Net::HTTPMessage::HTTP_1_1);
  // 1,048,577 bytes, one more than the 1 MB allowed.
  const std::string body((1 << 20) + 1, ' ');
  request.setContentLength(static_cast<std::streamsize>(body.size()));
  session.sendRequest(request) << body;
  Poco::Net::HTTPResponse response;
  session.receiveResponse(response);
  EXPECT_EQ(response.getStatus(), 503);
  // Requests within the bound are served.
  auto answer = Client().GetStructuresList();
  ASSERT_TRUE(answer);
}

TEST_F(DeskServerTest, AStructureListPastTheDecodeLimitWritesNothing) {
  auto server = Server("MaxDecodedMB=1\n");
  ASSERT_TRUE(server->IsStarted());
  // The two compressing encodings: a long run of one character is small when sent and grows past
  // the limit only while it is decoded.
  for (const C c : {C::c_Base64_ZLib, C::c_Base64_LZ}) {
    TFeatureServer registration =
        px::test::Registration(c, kInstance, kType, "http://127.0.0.1:1/x", "");
    // 1,048,577 characters once decoded, one past the 1 MB limit.
    registration.StructureNames = EncodePayload(std::string((1 << 20) + 1, '<'), c);
    EXPECT_EQ(px::test::ResultCode(*server->SetFSAvailableStructures(registration)), 8);
    EXPECT_EQ(Rows("FS_ADRESS"), 0);
  }
}

}  // namespace
}  // namespace px::desk
