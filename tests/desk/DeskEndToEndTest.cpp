// The real pxdesk end to end: the program in a folder of its own with its registry behind a
// data-link file (SQLite's ODBC driver, or a live SQL Server when PX_TEST_MSSQL_UDL names a
// data-link file), two sample feature servers, and SOAP clients over HTTP and HTTPS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "BrokerTestSupport.h"
#include "DeskTestSupport.h"
#include "LiteralFeatureServer.h"
#include "SampleFeatureServer.h"
#include "TestSupport.h"
#include "TlsExchanges.h"
#include "db/OdbcConnection.h"
#include "soap/OrvexPlexaWSClient.h"
#include "soap/SoapClient.h"

namespace px::desk {
namespace {

namespace fs = std::filesystem;
using C = TCompression;

const std::string kPlexaGuid = "{5F4E3D2C-1B0A-4998-8776-655443322110}";
const std::string kFsType = "{A1A1A1A1-B2B2-4C3C-8D4D-E5E5E5E5E5E5}";
const std::string kFs1 = "{11111111-AAAA-4BBB-8CCC-DDDDDDDDDDD1}";
const std::string kFs2 = "{22222222-AAAA-4BBB-8CCC-DDDDDDDDDDD2}";
// The window's registry view holds pool slot 0 for its whole life, so a request to an idle
// server borrows slot 1 and answers with that number as its identifier.
const std::string kIdleSlot = "1";

// Where the registry lives: an SQLite file made for the test, or a live SQL Server with a
// database of the test's own (created by pxdesk's check, dropped afterwards).
struct Registry {
  std::string udl;
  std::string driver = "FreeTDS";
  std::string database;  // empty: the INI's default
  bool live = false;
};

// A registry in an SQLite file in folder, behind a data-link file there.
Registry SqliteRegistryIn(const test::TempFolder& folder) {
  Registry registry;
  registry.udl = folder / "MSSQL.udl";
  test::WriteSqliteDataLink(registry.udl, folder / "registry.db");
  test::CreateRegistryTables(registry.udl);
  return registry;
}

// pxdesk copied into a folder of its own with its INI file, data-link file and certificates.
class Desk {
 public:
  Desk(const Registry& registry, const std::string& extra_ini) {
    exe_ = folder_ / "pxdesk";
    fs::copy_file(PX_DESK_EXE, exe_);
    px::test::CopyCertificates(folder_.Path());
    // Both listeners on (pxdesk's ports default to off), on ports the system picks.
    std::ofstream(folder_ / "pxdesk.ini")
        << "[PX_TYPE]\nname=Desk end to end\ni_guid={9E9E9E9E-0000-4000-8000-000000000009}\n"
        << "plexa_guid=" << kPlexaGuid << "\nfull_log=1\n"
        << "[PX_CONNECTION]\ndef_port=7007\nSSL_port=7008"
        << "\nwork_UDL=" << registry.udl << "\nodbc_driver=" << registry.driver
        << "\nCompression=c_Base64_LZ\nReceiveTimeout=20000\nConnectTimeout=5000\n"
        << (registry.database.empty() ? "" : "WORK_DB_NAME=" + registry.database + "\n")
        << extra_ini;
    process_ =
        std::make_unique<px::test::ChildProcess>(std::vector<std::string>{exe_, "--any-port"});
    first_line = process_->ReadLine(60000);
    const px::test::RunningPorts ports = px::test::PortsOfRunningLine(first_line);
    http = ports.http;
    https = ports.https;
  }
  bool Running() const { return first_line.rfind("pxdesk: running", 0) == 0; }
  // The exit status after SIGTERM.
  int Stop() {
    process_->Stop();
    return process_->Wait();
  }
  int Wait() { return process_->Wait(); }
  OrvexPlexaWSClient Client(bool secure) const {
    return secure ? OrvexPlexaWSClient(
                        "https://localhost:" + std::to_string(https) + "/soap/OrvexPlexaWS", 30000,
                        folder_ / "ca.cer")
                  : OrvexPlexaWSClient(
                        "http://127.0.0.1:" + std::to_string(http) + "/soap/OrvexPlexaWS", 30000);
  }
  // The log beside the program, UTF-16LE, decoded.
  std::string Log() const { return px::test::LogFilesText(folder_.Path(), "log_PX__"); }

  int http = 0, https = 0;
  std::string first_line;

 private:
  test::TempFolder folder_;
  fs::path exe_;
  std::unique_ptr<px::test::ChildProcess> process_;
};

using SampleFs = px::test::SampleFeatureServer;

std::string PxInfoValue(const TServerAnswer& answer, TCompression c, const char* name) {
  pugi::xml_document doc;
  doc.load_string(px::test::Decoded(answer.PXInfo, c).c_str());
  return doc.child("PX_INFO").child(name).attribute("value").value();
}

std::vector<std::string> ListedNames(const TServerAnswer& answer) {
  pugi::xml_document doc;
  doc.load_string(px::test::Decoded(answer.XMLDataPacket, answer.Compression).c_str());
  std::vector<std::string> names;
  for (auto s : doc.child("Structures").children("Structure"))
    names.emplace_back(s.attribute("name").value());
  std::sort(names.begin(), names.end());
  return names;
}

// One whole run against a registry: registration, listing, routing, a failing feature server,
// removal, over HTTP or HTTPS; every answer's identifier and encoding checked.
void RunScenario(const Registry& registry, bool secure) {
  test::TempFolder records;
  const std::string recorded = records / "requests.xml";
  SampleFs echo("echo", recorded), broken("fault");
  ASSERT_GT(echo.port, 0);
  ASSERT_GT(broken.port, 0);
  Desk desk(registry, "");
  ASSERT_TRUE(desk.Running()) << desk.first_line << "\n" << desk.Log();
  auto client = desk.Client(secure);

  // An empty registry: code 5, the slot number as identifier, the server's encoding.
  {
    auto answer = client.GetStructuresList();
    ASSERT_TRUE(answer);
    EXPECT_EQ(px::test::ResultCode(*answer), 5);
    EXPECT_EQ(answer->IDRequest, kIdleSlot);
    EXPECT_EQ(answer->Compression, C::c_Base64_LZ);
  }

  // Registrations: each answer carries the feature server's IDRequest in its own encoding.
  struct RegistrationCase {
    const char* what;
    TFeatureServer registration;
    int code;
  };
  const std::string list = px::test::StructuresXml({"Orders", "Клиенты"});
  std::vector<RegistrationCase> registrations = {
      {"first feature server",
       px::test::Registration(C::c_Base64_ZLib, kFs1, kFsType, echo.Url(), list), 0},
      {"the same instance again",
       px::test::Registration(C::c_Base64, kFs1, kFsType, echo.Url(), list), 2},
      {"no instance identifier",
       px::test::Registration(C::c_Base64_LZ, "", kFsType, echo.Url(), list), 5},
      {"the failing feature server",
       px::test::Registration(C::c_Base64_LZ, kFs2, kFsType, broken.Url(),
                              px::test::StructuresXml({"Broken"})),
       0},
      {"a structure list that is not XML",
       px::test::Registration(C::c_Base64, "{33333333-AAAA-4BBB-8CCC-DDDDDDDDDDD3}", kFsType,
                              echo.Url(), "not xml"),
       8},
  };
  registrations[2].registration.IDRequest = "REG-empty";
  for (const auto& c : registrations) {
    auto answer = client.SetFSAvailableStructures(c.registration);
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(px::test::ResultCode(*answer), c.code) << c.what;
    EXPECT_EQ(answer->IDRequest, c.registration.IDRequest) << c.what;
    EXPECT_EQ(answer->Compression, c.registration.Compression) << c.what;
  }

  // The listing names every registered structure, from the idle slot.
  {
    auto answer = client.GetStructuresList();
    ASSERT_TRUE(answer);
    EXPECT_EQ(ListedNames(*answer), (std::vector<std::string>{"Broken", "Orders", "Клиенты"}));
    EXPECT_EQ(answer->IDRequest, kIdleSlot);
    EXPECT_EQ(answer->Compression, C::c_Base64_LZ);
    EXPECT_EQ(PxInfoValue(*answer, C::c_Base64_LZ, "TypeGUID"), kPlexaGuid);
  }

  // Routing under the three encodings; a FSGUID in the request is not read.
  for (C c : {C::c_Base64, C::c_Base64_LZ, C::c_Base64_ZLib}) {
    auto request = px::test::Request(c, "Orders", "<order id=\"7\">Заказ</order>", kFs2);
    request.IDRequest = "route-" + std::string(EnumName(c));
    auto answer = client.SetClientRequest(request);
    ASSERT_TRUE(answer) << EnumName(c);
    EXPECT_EQ(px::test::Decoded(answer->XMLDataPacket, c), "<order id=\"7\">Заказ</order>");
    EXPECT_EQ(answer->IDRequest, request.IDRequest);
    EXPECT_EQ(answer->Compression, c);
    EXPECT_EQ(PxInfoValue(*answer, c, "TypeGUID"), kPlexaGuid);
    EXPECT_EQ(PxInfoValue(*answer, c, "WorkDB"), "MS SQL");
    EXPECT_EQ(PxInfoValue(*answer, c, "VersionDB"), "v1.0");
  }

  // pxdesk's contract has no FSGUID: the forwarded requests and its WSDL leave it out.
  {
    const std::string forwarded = test::ReadBytes(recorded);
    EXPECT_NE(forwarded.find("<NS1:Structures"), std::string::npos) << forwarded;
    EXPECT_EQ(forwarded.find("FSGUID"), std::string::npos) << forwarded;
    BlockingLoop loop;
    SoapHttpClient http;
    const HttpReply wsdl = loop.Run(
        http.Exchange("http://127.0.0.1:" + std::to_string(desk.http) + "/wsdl/OrvexPlexaWS", "GET",
                      "", "", CallTimeouts{}));
    EXPECT_EQ(wsdl.Status, 200);
    EXPECT_NE(wsdl.Body.find("TClientRequest"), std::string::npos);
    EXPECT_EQ(wsdl.Body.find("FSGUID"), std::string::npos);
  }

  // Answers the server builds itself: each RESULT with the client's identifier and encoding.
  struct RoutingCase {
    const char* structure;
    C compression;
    int code;
  };
  for (const RoutingCase& c :
       {RoutingCase{"Broken", C::c_Base64_ZLib, 7}, RoutingCase{"Broken", C::c_Base64, 7},
        RoutingCase{"PX_FEATURE_SERVERS_LIST", C::c_Base64_LZ, 3},
        RoutingCase{"Nobody serves this", C::c_Base64, 3}}) {
    auto request = px::test::Request(c.compression, c.structure);
    request.IDRequest = std::string("id-") + c.structure;
    auto answer = client.SetClientRequest(request);
    ASSERT_TRUE(answer) << c.structure;
    EXPECT_EQ(px::test::ResultCode(*answer), c.code) << c.structure;
    EXPECT_EQ(answer->IDRequest, request.IDRequest) << c.structure;
    EXPECT_EQ(answer->Compression, c.compression) << c.structure;
  }
  // The failing feature server is still registered.
  EXPECT_EQ(ListedNames(*client.GetStructuresList()),
            (std::vector<std::string>{"Broken", "Orders", "Клиенты"}));

  // Removal: an unknown instance answers 0, as does a known one, which then is gone.
  for (const std::string& instance :
       {std::string("{44444444-AAAA-4BBB-8CCC-DDDDDDDDDDD4}"), kFs1}) {
    auto answer = client.RemoveFS(instance);
    ASSERT_TRUE(answer);
    EXPECT_EQ(px::test::ResultCode(*answer), 0) << instance;
    EXPECT_EQ(answer->IDRequest, kIdleSlot) << instance;
    EXPECT_EQ(answer->Compression, C::c_Base64_LZ);
  }
  EXPECT_EQ(
      px::test::ResultCode(*client.SetClientRequest(px::test::Request(C::c_Base64, "Orders"))), 3);
  EXPECT_EQ(ListedNames(*client.GetStructuresList()), (std::vector<std::string>{"Broken"}));

  std::string root, cert;
  EXPECT_EQ(client.GetCertificate(root, cert), 0);
  EXPECT_NE(root.find("BEGIN CERTIFICATE"), std::string::npos);

  EXPECT_EQ(desk.Stop(), 0);
  const std::string log = desk.Log();
  for (const std::string& line : std::vector<std::string>{
           "[NOTE] Start Application",
           "[NOTE] Run WSDL service, port " + std::to_string(desk.http),
           "[NOTE] Run WSDL service(SSL), port " + std::to_string(desk.https),
           std::string("[NOTE] Received \"Get structures list\" Request("),
           "[NOTE] Request(" + kIdleSlot + ") -> No available structures",
           "[NOTE] Successfully sent list of available structures to request(" + kIdleSlot + ")",
           std::string("[NOTE] Received \"Set FS available structures\" Request(REG-") + kFs1,
           "[NOTE] Successfully \"Set FS avaliable structures\", instance GUID - " + kFs1 +
               " Request(REG-" + kFs1 + ")",
           "[WARNING] Previously registered server. Request(REG-" + kFs1 + ")",
           std::string("[NOTE] empty parameter InstanceGUID"),
           std::string("[NOTE] empty parameter FeatureTypeGUID"),
           std::string("[NOTE] empty parameter WSDL adrress"),
           std::string("[ERROR] Detected empty parameter in request(REG-empty)"),
           std::string("[NOTE] Received \"Set Client Request\". Request(route-c_Base64)"),
           std::string("[NOTE] Successfully \"Get Structure from feature server\".\r\nFS "
                       "request(route-c_Base64)"),
           std::string("[NOTE] Successfully sent answer to request(route-c_Base64_ZLib)"),
           std::string(
               "[NOTE] NOTIFICATION. FS is not available. Request(id-PX_FEATURE_SERVERS_LIST)"),
           test::ErrorReport("PX Setings", "Get Structure from feature server"),
           "[NOTE] Successfully \"Remove FS\", instance GUID - " + kFs1 + ". Request(" + kIdleSlot +
               ")",
           std::string("[NOTE] Stop all WSDL service"),
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << "missing: " << line;
  }
  EXPECT_EQ(log.find("Получен"), std::string::npos);
  EXPECT_EQ(log.find("Успешно"), std::string::npos);
}

class DeskEndToEndTest : public ::testing::TestWithParam<bool> {
 protected:
  DeskEndToEndTest() {
    registry_.udl = folder_ / "MSSQL.udl";
    test::WriteSqliteDataLink(registry_.udl, folder_ / "registry.db");
    test::CreateRegistryTables(registry_.udl);
  }
  test::TempFolder folder_;
  Registry registry_;
};

TEST_P(DeskEndToEndTest, RegistrationListingRoutingAndRemoval) {
  RunScenario(registry_, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Transports, DeskEndToEndTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

// Registers the feature server at url as instance kFs1 serving structure; the result code.
int Register(const Desk& desk, const std::string& url, const std::string& structure) {
  return px::test::ResultCode(*desk.Client(false).SetFSAvailableStructures(px::test::Registration(
      C::c_Base64, kFs1, kFsType, url, px::test::StructuresXml({structure}))));
}

// A feature server that serves one connection at a time (Perl's SOAP::Lite daemon) and a
// burst of clients at once, half over HTTPS: every client gets the feature server's answer.
TEST(DeskBurst, ASingleConnectionFeatureServerAnswersEveryClient) {
  if (!fs::exists("/usr/bin/perl")) GTEST_SKIP() << "perl is not installed";
  px::test::ChildProcess perl({"/usr/bin/perl", std::string(PX_PEER_DIR) + "/peer_single_fs.pl"});
  const int port = perl.ReadListeningPort();
  ASSERT_GT(port, 0) << "the Perl feature server did not start";
  test::TempFolder folder;
  Desk desk(SqliteRegistryIn(folder), "");
  ASSERT_TRUE(desk.Running()) << desk.first_line;
  ASSERT_EQ(
      Register(desk, "http://127.0.0.1:" + std::to_string(port) + "/soap/IStructuresInfo", "P"), 0);
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < 20; ++i) {
    results.push_back(std::async(std::launch::async, [&desk, i] {
      TClientRequest r = px::test::Request(C::c_Base64, "P");
      r.IDRequest = "burst-" + std::to_string(i);
      const auto a = desk.Client(i % 2 == 1).SetClientRequest(r);
      // The Perl server answers with the packet it got behind "perl:".
      return a ? a->IDRequest + " " + a->XMLDataPacket.substr(0, 5) : std::string("nil");
    }));
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(results[i].get(), "burst-" + std::to_string(i) + " perl:");
  }
}

// DB_Connect_Count=1: the window's view would hold the only connection, so the pool opens
// two and says so; requests are served from the second.
TEST(DeskPoolOfOne, RequestsAreServedBesideTheWindowsView) {
  SampleFs echo("echo");
  ASSERT_GT(echo.port, 0);
  test::TempFolder folder;
  Desk desk(SqliteRegistryIn(folder), "DB_Connect_Count=1\n");
  ASSERT_TRUE(desk.Running()) << desk.first_line;
  ASSERT_EQ(Register(desk, echo.Url(), "Single"), 0);
  auto client = desk.Client(false);
  const auto list = client.GetStructuresList();
  ASSERT_TRUE(list);
  EXPECT_EQ(ListedNames(*list), std::vector<std::string>{"Single"});
  EXPECT_EQ(list->IDRequest, kIdleSlot);
  const auto answer = client.SetClientRequest(px::test::Request(C::c_Base64, "Single", "<one/>"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(px::test::Decoded(answer->XMLDataPacket, answer->Compression), "<one/>");
  EXPECT_EQ(desk.Stop(), 0);
  EXPECT_NE(desk.Log().find("[WARNING] DB_Connect_Count=1 leaves no connection for requests"),
            std::string::npos);
}

// The registry file taken away under running connections, then put back: a registration
// fails on its connection (code 8), health says 503 while no connection reaches the
// registry, and once the file is back the failed connections are opened again: health 200,
// registrations and routing as before, without a restart.
TEST(DeskRegistryOutage, BrokenConnectionsAreOpenedAgainAndHealthTellsMeanwhile) {
  SampleFs echo("echo");
  ASSERT_GT(echo.port, 0);
  test::TempFolder folder;
  const Registry registry = SqliteRegistryIn(folder);
  const std::string file = folder / "registry.db", aside = folder / "registry.db.aside";
  Desk desk(registry, "");
  ASSERT_TRUE(desk.Running()) << desk.first_line;
  auto client = desk.Client(false);
  BlockingLoop loop;
  SoapHttpClient http;
  auto health = [&] {
    return loop
        .Run(http.Exchange("http://127.0.0.1:" + std::to_string(desk.http) + "/healthz", "GET", "",
                           "", CallTimeouts{}))
        .Status;
  };
  auto registration = [&](const std::string& instance, const std::string& structure) {
    return px::test::ResultCode(*client.SetFSAvailableStructures(px::test::Registration(
        C::c_Base64, instance, kFsType, echo.Url(), px::test::StructuresXml({structure}))));
  };
  ASSERT_EQ(registration(kFs1, "Before"), 0);
  ASSERT_EQ(health(), 200);

  fs::rename(file, aside);
  EXPECT_EQ(registration(kFs2, "During"), 8);
  EXPECT_EQ(health(), 503);
  EXPECT_EQ(health(), 503) << "a connection that cannot reach the registry is no answer";

  fs::rename(aside, file);
  EXPECT_EQ(health(), 200);
  EXPECT_EQ(registration(kFs2, "After"), 0);
  for (const char* structure : {"Before", "After"}) {
    const auto answer =
        client.SetClientRequest(px::test::Request(C::c_Base64_ZLib, structure, "<back/>"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(px::test::Decoded(answer->XMLDataPacket, answer->Compression), "<back/>")
        << structure;
  }
  EXPECT_EQ(desk.Stop(), 0);
  EXPECT_NE(desk.Log().find("of the pool failed and was opened again"), std::string::npos)
      << desk.Log();
}

// A document/literal feature server of gSOAP's, registered by its WSDL, is called literal;
// registered by its URL it is called RPC/encoded as always, which it refuses (and stays).
TEST(DeskLiteralFeatureServer, IsCalledAsItsWsdlDeclares) {
  if (!px::test::LiteralFeatureServer::Available()) GTEST_SKIP() << "gSOAP was not installed";
  test::TempFolder folder;
  Desk desk(SqliteRegistryIn(folder), "");
  ASSERT_TRUE(desk.Running()) << desk.first_line;
  auto client = desk.Client(false);
  px::test::ExpectLiteralCalls(client, false);
}

// A feature server over HTTPS with a certificate of the broker's own CA: answered once
// FsCaFile names that CA, code 7 (and still registered) while it does not.
TEST(DeskFeatureServerOverHttps, IsTrustedThroughFsCaFile) {
  const fs::path certs = px::test::SharedCertificates();
  px::test::ChildProcess fs_proc({PX_SAMPLE_FS, "--port", "0", "--mode", "echo", "--cert",
                                  (certs / "test.cer").string(), "--key",
                                  (certs / "test.key").string()});
  const int fs_port = fs_proc.ReadListeningPort();
  ASSERT_GT(fs_port, 0);
  for (const bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "FsCaFile=ca.cer" : "no FsCaFile");
    test::TempFolder folder;
    Desk desk(SqliteRegistryIn(folder),
              trusted ? "FsCaFile=" + (certs / "ca.cer").string() + "\n" : "");
    ASSERT_TRUE(desk.Running()) << desk.first_line;
    ASSERT_EQ(
        Register(desk, "https://localhost:" + std::to_string(fs_port) + "/soap/IStructuresInfo",
                 "Secure"),
        0);
    TClientRequest r = px::test::Request(C::c_Base64, "Secure");
    r.XMLDataPacket = EncodePayload("<over-tls/>", C::c_Base64);
    const auto a = desk.Client(false).SetClientRequest(r);
    ASSERT_TRUE(a);
    if (trusted) {
      EXPECT_EQ(px::test::Decoded(a->XMLDataPacket, a->Compression), "<over-tls/>");
    } else {
      EXPECT_EQ(px::test::ResultCode(*a), 7);
    }
  }
}

// Payloads of every size through pxdesk's HTTPS listener, with curl as the client.
class DeskOverTls : public ::testing::TestWithParam<px::test::PayloadSize> {
 protected:
  static void SetUpTestSuite() {
    folder = new test::TempFolder;
    echo = new SampleFs("echo");
    desk = new Desk(SqliteRegistryIn(*folder), "");
    ASSERT_TRUE(desk->Running()) << desk->first_line;
    ASSERT_EQ(
        px::test::ResultCode(*desk->Client(false).SetFSAvailableStructures(px::test::Registration(
            C::c_Base64, kFs1, kFsType, echo->Url(), px::test::StructuresXml({"Large"})))),
        0);
  }
  static void TearDownTestSuite() {
    delete desk;
    delete echo;
    delete folder;
  }
  static std::string Url() {
    return "https://localhost:" + std::to_string(desk->https) + "/soap/OrvexPlexaWS";
  }
  static test::TempFolder* folder;
  static SampleFs* echo;
  static Desk* desk;
};
test::TempFolder* DeskOverTls::folder = nullptr;
SampleFs* DeskOverTls::echo = nullptr;
Desk* DeskOverTls::desk = nullptr;

TEST_P(DeskOverTls, RequestAndAnswerArriveWholeTwiceOnOneConnection) {
  const std::string data = px::test::PayloadPattern(GetParam().bytes);
  const px::test::CurlExchanges run = px::test::PostClientRequests(
      Url(), (px::test::SharedCertificates() / "ca.cer").string(), "Large", data, 2);
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(run.http_status, (std::vector<int>{200, 200}));
  EXPECT_EQ(run.new_connections, (std::vector<int>{1, 0})) << "the second reuses the first's";
  ASSERT_EQ(run.data_back.size(), 2u);
  for (const std::string& back : run.data_back) EXPECT_TRUE(back == data);
}

// pxdesk's listeners take IPv6 clients too: health checks with curl and a forwarded call to
// [::1], over HTTP and HTTPS.
TEST_F(DeskOverTls, BothListenersAnswerOverIpv6) {
  if (const std::string why = px::test::Ipv6LoopbackMissing(); !why.empty()) {
    GTEST_SKIP() << "IPv6 listening is not tested on this machine: " << why;
  }
  const std::string ca = (px::test::SharedCertificates() / "ca.cer").string();
  for (const std::string& base : {"http://[::1]:" + std::to_string(desk->http),
                                  "https://[::1]:" + std::to_string(desk->https)}) {
    SCOPED_TRACE(base);
    EXPECT_EQ(px::test::CurlGet(base + "/healthz", ca), std::make_pair(0, std::string("ok\n")));
    TClientRequest r = px::test::Request(C::c_Base64, "Large");
    r.XMLDataPacket = EncodePayload("<six/>", C::c_Base64);
    const auto a = OrvexPlexaWSClient(base + "/soap/OrvexPlexaWS", 30000, ca).SetClientRequest(r);
    ASSERT_TRUE(a);
    EXPECT_EQ(px::test::Decoded(a->XMLDataPacket, a->Compression), "<six/>");
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, DeskOverTls, ::testing::ValuesIn(px::test::TlsPayloadSizes()),
                         [](const auto& info) { return std::string(info.param.name); });

// The window stays open for the operator to read why; its first line says nothing listens.
TEST(DeskStartTest, APoolWhoseFirstConnectionFailsStartsNothingAndKeepsTheWindowOpen) {
  test::TempFolder folder;
  Registry registry;
  registry.udl = folder / "no-such-file.udl";
  Desk desk(registry, "");
  EXPECT_FALSE(desk.Running()) << desk.first_line;
  EXPECT_EQ(desk.first_line.rfind("pxdesk: no listener started", 0), 0u) << desk.first_line;
  EXPECT_EQ(desk.Stop(), 0);
  const std::string log = desk.Log();
  EXPECT_NE(log.find("[ERROR] Failed \"create connection pool\"! "), std::string::npos) << log;
  EXPECT_NE(log.find(test::ErrorReport("DB pooling", "Create MS SQL connection")),
            std::string::npos);
  EXPECT_NE(log.find("The registry tables are not shown"), std::string::npos);
  EXPECT_EQ(log.find("Run WSDL service"), std::string::npos);
}

// The same run against a live SQL Server, plus what only a real server refuses.
class LiveDeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* udl = std::getenv("PX_TEST_MSSQL_UDL");
    if (!udl || !*udl)
      GTEST_SKIP() << "No SQL Server to test against: set PX_TEST_MSSQL_UDL to a data-link file";
    registry_.udl = udl;
    registry_.live = true;
    if (const char* driver = std::getenv("PX_TEST_MSSQL_DRIVER"); driver && *driver)
      registry_.driver = driver;
    registry_.database =
        "PXDESK_E2E_" + std::to_string(::getpid()) + "_" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
  }
  void TearDown() override {
    if (!registry_.live) return;
    try {
      auto connection = OpenOdbcConnection({registry_.udl, "master", "", ""}, registry_.driver);
      auto query = connection->CreateQuery();
      query->SetSql("if db_id(:NAME) is not null exec('drop database ' + quotename(:NAME))");
      query->SetParam("NAME", registry_.database);
      query->Execute();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "test database " << registry_.database << " not dropped: " << e.what();
    }
  }
  Registry registry_;
};

TEST_F(LiveDeskTest, RegistrationListingRoutingAndRemovalOverHttpAndHttps) {
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "https" : "http");
    RunScenario(registry_, secure);
    if (HasFatalFailure()) return;
    // Leave the next run an empty registry.
    auto connection =
        OpenOdbcConnection({registry_.udl, registry_.database, "", ""}, registry_.driver);
    auto query = connection->CreateQuery();
    for (const char* sql :
         {"delete from FS_STRUCTURE", "delete from FS_ADRESS", "delete from FS_TYPE"}) {
      query->SetSql(sql);
      query->Execute();
    }
  }
}

TEST_F(LiveDeskTest, WhatTheServerRefuses) {
  Desk desk(registry_, "");
  ASSERT_TRUE(desk.Running()) << desk.first_line << "\n" << desk.Log();
  auto client = desk.Client(false);
  struct Case {
    const char* what;
    std::function<AnswerPtr()> call;
    int code;
  };
  const std::string long_name(51, 'N');
  for (const Case& c : std::vector<Case>{
           {"a text that is not a GUID to remove", [&] { return client.RemoveFS("not a guid"); },
            6},
           {"a type name over 50 characters",
            [&] {
              return client.SetFSAvailableStructures(
                  px::test::Registration(C::c_Base64, kFs1, kFsType, "http://127.0.0.1:1/soap",
                                         px::test::StructuresXml({"Orders"}), long_name));
            },
            8},
           {"an instance that is not a GUID",
            [&] {
              return client.SetFSAvailableStructures(px::test::Registration(
                  C::c_Base64, "not a guid", kFsType, "http://127.0.0.1:1/soap",
                  px::test::StructuresXml({"Orders"})));
            },
            8},
       }) {
    auto answer = c.call();
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(px::test::ResultCode(*answer), c.code) << c.what;
  }
  // A failed registration leaves nothing behind.
  EXPECT_EQ(px::test::ResultCode(*client.GetStructuresList()), 5);
}

}  // namespace
}  // namespace px::desk
