// Requests made to hurt: text that cannot be written back, fields that decode to far more
// than they weigh, bodies of nothing but markup, a hung feature server hogging the request
// threads, and registration or removal from where it is not welcome. The broker runs with
// its web front on a loopback port; feature servers are real processes or sockets.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "BrokerTestSupport.h"
#include "db/SqliteDatabase.h"
#include "registry/RegistryTables.h"
#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"

namespace px::test {
namespace {

using C = TCompression;

struct Reply {
  int status = 0;
  std::string body;
};

class HostileRequests : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server && server->Made()) server->StopService();
    server.reset();
  }

  // timeouts: the three time-outs of calls to feature servers.
  void Start(const std::string& extra = "",
             const std::string& timeouts =
                 "connect_timeout(s)=2\nreceive_timeout(s)=3\nsend_timeout(s)=3\n") {
    port = ClosedPort();
    server = std::make_unique<TestBroker>(WriteIni(
        dir.Path(), "[PX_CONNECTION]\ndef_port=" + std::to_string(port) +
                        "\nSSL_port=-1\ndb_path=" + (dir.Path() / "reg.pxdb").string() + "\n" +
                        timeouts + extra +
                        "\n[PX]\ncertificate_path=" + (dir.Path() / "certs").string() + "\n"));
    ASSERT_TRUE(server->Made());
    ASSERT_EQ(server->StartService(), 0);
  }

  // From client, an address of this machine.
  Reply Post(const std::string& body, const std::string& client = "127.0.0.1") {
    Poco::Net::HTTPClientSession session(client, static_cast<Poco::UInt16>(port));
    session.setTimeout(Poco::Timespan(20, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/soap/OrvexPlexaWS",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.setContentType("text/xml; charset=utf-8");
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    Reply r;
    r.status = response.getStatus();
    std::ostringstream text;
    Poco::StreamCopier::copyStream(in, text);
    r.body = text.str();
    return r;
  }

  // The body of a call, with the first "MARK" replaced by raw envelope text.
  static std::string WithRaw(const SoapMessageWriter& w, const std::string& raw) {
    std::string body = w.Finish();
    const size_t at = body.find("MARK");
    if (at != std::string::npos) body.replace(at, 4, raw);
    return body;
  }

  static std::string FaultCodeOf(const Reply& r) {
    const SoapMessage m(r.body);
    return m.IsFault() ? m.FaultCode() : "";
  }

  std::string StartFS(std::unique_ptr<ChildProcess>& proc) {
    proc = std::make_unique<ChildProcess>(
        std::vector<std::string>{PX_SAMPLE_FS, "--port", "0", "--mode", "echo"});
    const int fs_port = proc->ReadListeningPort();
    EXPECT_GT(fs_port, 0);
    return "http://127.0.0.1:" + std::to_string(fs_port) + "/soap/IStructuresInfo";
  }

  size_t Rows(const std::string& table) {
    SqliteDatabase db;
    db.path = (dir.Path() / "reg.pxdb").string();
    EXPECT_EQ(db.Init(SqliteRegistryTables()), 0);
    std::mutex lock;
    auto q = db.CreateQuery("select * from " + table);
    db.OpenQuery(*q, lock);
    size_t n = 0;
    for (; !q->Eof(); q->Next()) ++n;
    return n;
  }

  // The answer to a request for structure over the broker's own object.
  AnswerPtr Ask(const std::string& structure) {
    return server->SetClientRequest(Request(C::c_Base64, structure));
  }

  TempDir dir;
  int port = 0;
  std::unique_ptr<TestBroker> server;
  std::string LogText() { return server ? server->log.Text() : std::string(); }
};

TEST_F(HostileRequests, UnwritableClientTextNeverEvictsAHealthyFeatureServer) {
  Start();
  std::unique_ptr<ChildProcess> fs;
  const std::string url = StartFS(fs);
  ASSERT_EQ(ResultCode(*server->SetFSAvailableStructures(
                Registration(C::c_Base64, "{A}", "{T}", url, StructuresXml({"Orders"})))),
            0);

  TClientRequest request = Request(C::c_Base64, "Orders");
  for (const std::string raw : {"a&#1;b", "\xC3("}) {
    request.IDRequest = "MARK";
    SoapMessageWriter w("SetClientRequest", kOrvexNamespace);
    w.AddRecord("Value", &request);
    const Reply r = Post(WithRaw(w, raw));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(FaultCodeOf(r), "SOAP-ENV:Client") << r.body;
  }
  EXPECT_EQ(Rows("FS_ADRESS"), 1u) << "the feature server stays registered";
  const auto answer = Ask("Orders");
  ASSERT_TRUE(answer);
  EXPECT_EQ(Decoded(answer->XMLDataPacket, answer->Compression), "<DATA/>");

  // A registration with such text writes nothing.
  TFeatureServer reg = Registration(C::c_Base64, "{B}", "{T2}", url, StructuresXml({"Bills"}));
  reg.IDRequest = "MARK";
  SoapMessageWriter w("SetFSAvailableStructures", kOrvexNamespace);
  w.AddRecord("Value", &reg);
  const Reply r = Post(WithRaw(w, "&#2;"));
  EXPECT_EQ(FaultCodeOf(r), "SOAP-ENV:Client") << r.body;
  EXPECT_EQ(Rows("FS_ADRESS"), 1u);
  EXPECT_EQ(Rows("FS_TYPE"), 1u);
}

TEST_F(HostileRequests, DecompressionBombsAreRefusedWithoutEviction) {
  Start("max_decoded_mb=1");
  ASSERT_EQ(server->Settings().max_decoded_bytes, size_t{1} << 20);
  std::unique_ptr<ChildProcess> fs;
  const std::string url = StartFS(fs);
  ASSERT_EQ(ResultCode(*server->SetFSAvailableStructures(
                Registration(C::c_Base64, "{A}", "{T}", url, StructuresXml({"Orders"})))),
            0);
  const std::string big((size_t{1} << 20) + 1, 'o');
  for (const C c : {C::c_Base64_ZLib, C::c_Base64_LZ}) {
    // In the structure name: the lookup's error answer.
    TClientRequest request = Request(c, "Orders");
    request.StructureName = EncodePayload(big, c);
    const auto answer = server->SetClientRequest(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(ResultCode(*answer), 1);
    // In FSGUID, over the wire: the client's fault.
    request = Request(c, "Orders");
    request.FSGUID = EncodePayload(big, c);
    SoapMessageWriter w("SetClientRequest", kOrvexNamespace);
    w.AddRecord("Value", &request);
    const Reply r = Post(w.Finish());
    EXPECT_EQ(FaultCodeOf(r), "SOAP-ENV:Client") << r.body;
    // In a registration's structure list: refused before any row is written.
    TFeatureServer reg = Registration(c, "{B}", "{T2}", url, "");
    reg.StructureNames = EncodePayload(big, c);
    EXPECT_EQ(ResultCode(*server->SetFSAvailableStructures(reg)), 8);
    EXPECT_EQ(Rows("FS_ADRESS"), 1u);
    EXPECT_EQ(Rows("FS_TYPE"), 1u);
  }
  const auto answer = Ask("Orders");
  ASSERT_TRUE(answer);
  EXPECT_EQ(Decoded(answer->XMLDataPacket, answer->Compression), "<DATA/>");
}

TEST_F(HostileRequests, ABodyOfTinyElementsIsRefusedBeforeParsing) {
  Start("max_xml_nodes=5000");
  std::string inner;
  for (int i = 0; i < 5000; ++i) inner += "<x/>";
  const std::string body =
      "<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<E:Body><o:GetStructuresList xmlns:o=\"urn:PlexaServicesIntf-"
      "OrvexPlexaWS\">" +
      inner + "</o:GetStructuresList></E:Body></E:Envelope>";
  const Reply r = Post(body);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(FaultCodeOf(r), "SOAP-ENV:Client");
  EXPECT_NE(SoapMessage(r.body).FaultString().find("more than 5000 items"), std::string::npos);
  EXPECT_EQ(Post(SoapMessageWriter("GetStructuresList", kOrvexNamespace).Finish()).status, 200);
}

// The listener is built with the operator's bound on bodies held at once: a body past it is
// turned away unread, and requests within it are served as before.
TEST_F(HostileRequests, BodiesInFlightAreBoundedByTheSetting) {
  Start("max_in_flight_mb=1");
  const std::string list = SoapMessageWriter("GetStructuresList", kOrvexNamespace).Finish();
  const Reply big = Post(list + std::string((1 << 20) + 1, ' '));
  EXPECT_EQ(big.status, 503) << big.body;
  EXPECT_EQ(Post(list + std::string(900 * 1024, ' ')).status, 200);
}

// Over its bound a call waits in the feature server's queue; past the queue it is answered
// with code 7 at once. A hung feature server never holds more than its bound.
TEST_F(HostileRequests, AHungFeatureServerGetsOnlyItsShareOfCalls) {
  Start("fs_max_calls=2\nfs_queue_length=1");
  SilentListener hung;
  const std::string hung_url =
      "http://127.0.0.1:" + std::to_string(hung.Port()) + "/soap/IStructuresInfo";
  std::unique_ptr<ChildProcess> fs;
  const std::string url = StartFS(fs);
  ASSERT_EQ(ResultCode(*server->SetFSAvailableStructures(
                Registration(C::c_Base64, "{H}", "{T}", hung_url, StructuresXml({"Hung"})))),
            0);
  ASSERT_EQ(ResultCode(*server->SetFSAvailableStructures(
                Registration(C::c_Base64, "{A}", "{T}", url, StructuresXml({"Orders"})))),
            0);

  std::vector<std::future<int>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return ResultCode(*Ask("Hung")); }));
  }
  ASSERT_TRUE(WaitUntil([&] { return server->RunningCalls(hung_url) == 2; }));
  waiting.push_back(std::async(std::launch::async, [&] { return ResultCode(*Ask("Hung")); }));
  ASSERT_TRUE(WaitUntil([&] { return server->WaitingCalls(hung_url) == 1; }));

  // The queue is full: code 7 at once, no eviction. The answer is the caller's: its request
  // identifier and encoding.
  TClientRequest fourth = Request(C::c_Base64_LZ, "Hung");
  fourth.IDRequest = "fourth-call";
  const auto busy = server->SetClientRequest(fourth);
  ASSERT_TRUE(busy);
  EXPECT_EQ(ResultCode(*busy), 7);
  EXPECT_EQ(busy->IDRequest, "fourth-call");
  EXPECT_EQ(busy->Compression, C::c_Base64_LZ);
  EXPECT_EQ(server->RunningCalls(hung_url), 2);
  EXPECT_EQ(Rows("FS_ADRESS"), 2u);
  EXPECT_NE(LogText().find("Too many calls running to the feature server at " + hung_url +
                           ", Request(fourth-call)"),
            std::string::npos);
  // Another feature server is served meanwhile.
  const auto answer = Ask("Orders");
  ASSERT_TRUE(answer);
  EXPECT_EQ(Decoded(answer->XMLDataPacket, answer->Compression), "<DATA/>");

  // The two that ran time out; that failure is the feature server's. The queued call's wait
  // is as long: it ends in code 7 too, whether its turn came first or its wait ended.
  for (auto& f : waiting) EXPECT_EQ(f.get(), 7);
  EXPECT_EQ(server->RunningCalls(hung_url), 0);
  EXPECT_EQ(server->WaitingCalls(hung_url), 0u);
  EXPECT_EQ(Rows("FS_ADRESS"), 1u);
}

// Feature servers that hold a call on the wire: one that drips its answer ten bytes at a time,
// one that sends "102 Processing" without end, one that never reads the request. Each would
// hold the call (and its fs_max_calls slot) for as long as it likes; the call ends with code
// 7 once its time-out has passed: receive_timeout(s) for the whole answer, interim answers
// included, send_timeout(s) for a request the feature server does not take.
struct HoldCase {
  const char* Name;
  const char* Mode;  // of px_sample_fs
  std::size_t Payload;
  const char* Logged;  // how the time-out is told in the log
};

void PrintTo(const HoldCase& c, std::ostream* os) {
  *os << c.Name;
}

class HeldCalls : public HostileRequests, public testing::WithParamInterface<HoldCase> {};

TEST_P(HeldCalls, EndAtTheirTimeOut) {
  const HoldCase& c = GetParam();
  Start("", "connect_timeout(s)=1\nreceive_timeout(s)=1\nsend_timeout(s)=1\n");
  ChildProcess fs({PX_SAMPLE_FS, "--port", "0", "--mode", c.Mode, "--delay", "100"});
  const int fs_port = fs.ReadListeningPort();
  ASSERT_GT(fs_port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(fs_port) + "/soap/IStructuresInfo";
  ASSERT_EQ(ResultCode(*server->SetFSAvailableStructures(
                Registration(C::c_Base64, "{H}", "{T}", url, StructuresXml({"Held"})))),
            0);
  const auto start = std::chrono::steady_clock::now();
  const auto answer =
      server->SetClientRequest(Request(C::c_Base64, "Held", std::string(c.Payload, 'p')));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(answer);
  EXPECT_EQ(ResultCode(*answer), 7);
  // The bound is one second; left alone, each of these would hold the call for hours. The
  // margin is for slow builds (sanitizers).
  EXPECT_LT(took, std::chrono::seconds(20)) << "the call outlived its time-out";
  EXPECT_NE(LogText().find("Time-out talking to " + url + ": " + c.Logged), std::string::npos)
      << LogText();
  EXPECT_EQ(server->RunningCalls(url), 0) << "the call's slot is free again";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, HeldCalls,
    testing::Values(HoldCase{"Drip", "drip", 100, "no answer within 1000 ms"},
                    HoldCase{"InterimAnswers", "1xx-flood", 100, "no answer within 1000 ms"},
                    HoldCase{"UnreadSmallRequest", "stall", 100, "no answer within 1000 ms"},
                    // Far more than the socket buffers between the two take.
                    HoldCase{"UnreadLargeRequest", "stall", std::size_t{8} << 20,
                             "the request was not taken within 1000 ms"}),
    [](const auto& info) { return std::string(info.param.Name); });

// A feature server that takes one call at a time: calls over the bound are all answered,
// in turn, rather than refused.
TEST_F(HostileRequests, CallsOverTheBoundWaitTheirTurn) {
  Start("fs_max_calls=1");
  auto fs = std::make_unique<ChildProcess>(
      std::vector<std::string>{PX_SAMPLE_FS, "--port", "0", "--mode", "echo", "--delay", "40"});
  const int fs_port = fs->ReadListeningPort();
  ASSERT_GT(fs_port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(fs_port) + "/soap/IStructuresInfo";
  ASSERT_EQ(ResultCode(*server->SetFSAvailableStructures(
                Registration(C::c_Base64, "{A}", "{T}", url, StructuresXml({"Orders"})))),
            0);
  std::atomic<std::size_t> most_waiting{0};
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      most_waiting = std::max(most_waiting.load(), server->WaitingCalls(url));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 12; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      TClientRequest request = Request(C::c_Base64, "Orders");
      request.XMLDataPacket = EncodePayload("<N>" + std::to_string(i) + "</N>", C::c_Base64);
      const auto a = server->SetClientRequest(request);
      return a ? Decoded(a->XMLDataPacket, a->Compression) : std::string("nil");
    }));
  }
  for (int i = 0; i < 12; ++i) EXPECT_EQ(calls[i].get(), "<N>" + std::to_string(i) + "</N>");
  done = true;
  watch.join();
  EXPECT_GT(most_waiting.load(), 0u) << "the calls never queued";
  EXPECT_EQ(LogText().find("Too many calls"), std::string::npos);
  EXPECT_EQ(server->RunningCalls(url), 0);
}

TEST_F(HostileRequests, TheBrokersOwnInstanceCannotBeRemoved) {
  Start();
  const std::string own = server->Settings().own_guid;
  std::string lower = own;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const std::string& guid : {own, lower}) {
    const auto answer = server->RemoveFS(guid);
    ASSERT_TRUE(answer);
    EXPECT_EQ(ResultCode(*answer), 6) << guid;
  }
  EXPECT_EQ(Rows("FS_STRUCTURE"), 1u);
  const auto list = server->GetStructuresList();
  EXPECT_NE(Decoded(list->XMLDataPacket, list->Compression).find("PX_FEATURE_SERVERS_LIST"),
            std::string::npos);
}

// The listener takes IPv6 and IPv4 clients on one socket; an IPv4 client is its IPv4 address
// to the check, never an IPv6 one that an IPv6 network could let in.
struct AdminCase {
  const char* Name;
  const char* Networks;
  const char* Client;  // 127.0.0.1 or ::1
  bool Accepted;
};

void PrintTo(const AdminCase& c, std::ostream* os) {
  *os << c.Name;
}

class AdminNetworks : public HostileRequests, public testing::WithParamInterface<AdminCase> {};

TEST_P(AdminNetworks, DecideWhoMayRegisterAndRemove) {
  const AdminCase& c = GetParam();
  const bool ipv6 = std::string(c.Client).find(':') != std::string::npos;
  if (const std::string why = Ipv6LoopbackMissing(); ipv6 && !why.empty()) {
    GTEST_SKIP() << "IPv6 clients are not tested on this machine: " << why;
  }
  Start(std::string("admin_networks=") + c.Networks);
  const TFeatureServer reg =
      Registration(C::c_Base64, "{A}", "{T}", "http://127.0.0.1:9/x", StructuresXml({"Orders"}));
  SoapMessageWriter w("SetFSAvailableStructures", kOrvexNamespace);
  w.AddRecord("Value", &reg);
  const Reply registered = Post(w.Finish(), c.Client);
  SoapMessageWriter remove("RemoveFS", kOrvexNamespace);
  remove.AddString("FSInstanceGUID", "{Z}");
  const Reply removed = Post(remove.Finish(), c.Client);
  for (const Reply* r : {&registered, &removed}) {
    if (c.Accepted) {
      EXPECT_EQ(r->status, 200) << r->body;
    } else {
      EXPECT_EQ(r->status, 500);
      EXPECT_EQ(FaultCodeOf(*r), "SOAP-ENV:Client") << r->body;
    }
  }
  EXPECT_EQ(Rows("FS_ADRESS"), c.Accepted ? 1u : 0u);
  if (!c.Accepted) {
    EXPECT_NE(LogText().find("Registration or removal refused for the client at " +
                             std::string(c.Client) + " "),
              std::string::npos)
        << LogText();
  }
  // Listing and routing are for everyone.
  EXPECT_EQ(Post(SoapMessageWriter("GetStructuresList", kOrvexNamespace).Finish()).status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, AdminNetworks,
    testing::Values(AdminCase{"Empty", "", "127.0.0.1", true},
                    AdminCase{"Loopback", "127.0.0.0/8", "127.0.0.1", true},
                    AdminCase{"HostAmongOthers", "10.0.0.0/8, ::1; 127.0.0.1", "127.0.0.1", true},
                    // A list that cannot be read stops the start (SettingsTest).
                    AdminCase{"Elsewhere", "10.0.0.0/8 fd00::/8", "127.0.0.1", false},
                    AdminCase{"Ipv6Loopback", "::1", "::1", true},
                    AdminCase{"Ipv6ListRefusesAnIpv4Client", "::1, fd00::/8", "127.0.0.1", false},
                    AdminCase{"Ipv4ListRefusesAnIpv6Client", "127.0.0.0/8", "::1", false},
                    AdminCase{"MappedEntryIsItsIpv4Address", "::ffff:127.0.0.1", "127.0.0.1", true},
                    AdminCase{"EmptyListTakesIpv6", "", "::1", true}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace px::test
