// The server object's lifecycle: the store, the certificates and the two listeners.
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <gtest/gtest.h>

#include "BrokerTestSupport.h"
#include "db/SqliteDatabase.h"
#include "registry/RegistryTables.h"
#include "soap/SoapDispatch.h"
#include "soap/SoapErrors.h"
#include "soap/SoapWriter.h"
#include "soap/StructuresInfoClient.h"
#include "web/ServerWebFront.h"
#include "web/WebRouter.h"

namespace px::test {
namespace {

namespace fs = std::filesystem;

// Drives a broker object from outside: each test writes an ini file through Configure, starts the
// service, calls the two ports as a real client would, and then looks at the return code, the log
// and the SQLite file. Configure must come before the first use of server, which is null until
// then. The ports, dbPath and certificate folder are read from the fixture when the ini is
// written, so a test that wants other values sets them first.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    httpPort = ClosedPort();
    httpsPort = ClosedPort();
  }
  // Ends the broker while dir, which holds its database and certificates, still exists.
  void TearDown() override { server.reset(); }
  // A server with its certificates in place (so no generation is needed) unless told not.
  void Configure(bool certificates = true, const std::string& extra = "") {
    if (certificates) CopyCertificates(dir.Path() / "certs");
    // extra lands after the [PX] section, so a setting meant for another section has to bring its
    // own header line, as fs_ca_file does with [PX_CONNECTION].
    ini =
        WriteIni(dir.Path(), "[PX_CONNECTION]\ndef_port=" + std::to_string(httpPort) +
                                 "\nSSL_port=" + std::to_string(httpsPort) + "\ndb_path=" + dbPath +
                                 "\n[PX]\ncertificate_path=" + (dir.Path() / "certs").string() +
                                 "\n" + extra);
    // Assigning the new broker directly would construct it while the old one was still alive on
    // the same ports and database; the reset ends the old one first.
    server.reset();
    server = std::make_unique<TestBroker>(ini);
    // A failed ASSERT here returns from Configure only, and the calling test goes on to its next
    // line.
    ASSERT_TRUE(server->Made());
  }
  // A SOAP call to the listener; true when it answered with the structures list.
  bool Answers(const std::string& scheme, int port) {
    return AnswersAt(scheme + "://localhost:" + std::to_string(port));
  }
  // base: "http://host:port".
  bool AnswersAt(const std::string& base) {
    try {
      // The CA file is passed for plain HTTP as well, so one helper covers both schemes; it
      // matters only when the base is https.
      OrvexPlexaWSClient client(base + "/soap/OrvexPlexaWS", 5000,
                                (SharedCertificates() / "ca.cer").string());
      auto a = client.GetStructuresList();
      // A null answer counts as no answer. The list is decoded with the compression the answer
      // itself names, and the server's own structure must be in it, so a reply with other content
      // does not pass.
      return a && Decoded(a->XMLDataPacket, a->Compression).find("PX_FEATURE_SERVERS_LIST") !=
                      std::string::npos;
    } catch (const std::exception& e) {
      // Refused connections, timeouts, TLS failures and SOAP faults all end here as false, so a
      // false result does not tell which of them happened.
      return false;
    }
  }
  // Counts the rows stored under the server's own GUID, through a second connection to the file.
  // The path is the fixture's default one and does not follow a changed dbPath.
  size_t OwnRows() {
    SqliteDatabase db;
    db.path = (dir.Path() / "reg.pxdb").string();
    EXPECT_EQ(db.Init(SqliteRegistryTables()), 0);
    // OpenQuery wants a mutex; nobody else uses this connection, so a local one is enough.
    std::mutex m;
    auto q = db.CreateQuery("select * from FS_STRUCTURE where GUID = :G");
    q->SetParam("G", server->Settings().own_guid);
    db.OpenQuery(*q, m);
    size_t n = 0;
    for (; !q->Eof(); q->Next()) ++n;
    return n;
  }

  // Declaration order matters: dbPath is initialized from dir, so dir has to come first, and
  // server comes last so that it is destroyed before the folder.
  TempDir dir;
  int httpPort = 0, httpsPort = 0;
  std::string dbPath = (dir.Path() / "reg.pxdb").string();
  std::string ini;
  std::unique_ptr<TestBroker> server;
  // Gives an empty text when there is no server, in which case a check that something is absent
  // from the log would pass without proving anything.
  std::string LogText() { return server ? server->log.Text() : std::string(); }
};

TEST_F(ListenerTest, BothListenersServeSoapAndStopCleanly) {
  Configure();
  ASSERT_EQ(server->StartService(), 0);
  EXPECT_TRUE(server->IsStarted());
  EXPECT_TRUE(Answers("http", httpPort));
  EXPECT_TRUE(Answers("https", httpsPort)) << "TLS client trusting ca.cer verifies the chain";
  EXPECT_EQ(server->StopService(), 0);
  EXPECT_FALSE(server->IsStarted());
  // The same call succeeded before the stop, so the failure now comes from the closed listener and
  // not from the client's setup.
  EXPECT_FALSE(Answers("http", httpPort));
  const std::string log = LogText();
  EXPECT_NE(log.find("[NOTE] Успешно запущен WSDL сервис, порт " + std::to_string(httpPort)),
            std::string::npos);
  EXPECT_NE(log.find("[NOTE] Успешно запущен WSDL сервис (SSL), порт " + std::to_string(httpsPort)),
            std::string::npos);
  EXPECT_NE(log.find("[NOTE] Сервисы PX успешно запущены"), std::string::npos);
  EXPECT_NE(log.find("[NOTE] Остановлены все WSDL сервисы"), std::string::npos);
}

// One socket per listener takes IPv6 and IPv4 clients alike: SOAP calls of our client and
// curl's health checks, to [::1] and to 127.0.0.1, over HTTP and HTTPS.
TEST_F(ListenerTest, BothListenersAnswerOverIpv6AndIpv4) {
  if (const std::string why = Ipv6LoopbackMissing(); !why.empty()) {
    GTEST_SKIP() << "IPv6 listening is not tested on this machine: " << why;
  }
  Configure();
  ASSERT_EQ(server->StartService(), 0);
  const std::string ca = (SharedCertificates() / "ca.cer").string();
  // The brackets are part of the URL syntax for an IPv6 address; without them its colons would be
  // read as the port separator.
  for (const std::string host : {"[::1]", "127.0.0.1"}) {
    for (const auto& [scheme, port] :
         {std::pair<std::string, int>{"http", httpPort}, {"https", httpsPort}}) {
      const std::string base = scheme + "://" + host + ":" + std::to_string(port);
      EXPECT_TRUE(AnswersAt(base)) << base;
      // The -g switch stops curl from treating the brackets of [::1] as a range pattern. Its own
      // limit of 10 seconds is below the 15000 given to ReadAll, so curl gives up first and its
      // output shows the failure.
      ChildProcess curl(
          {"/usr/bin/curl", "-sg", "--cacert", ca, "--max-time", "10", base + "/healthz"});
      EXPECT_EQ(curl.ReadAll(15000), "ok\n") << base;
    }
  }
}

TEST_F(ListenerTest, TlsRefusesOldProtocols) {
  Configure();
  ASSERT_EQ(server->StartService(), 0);
  // With input from /dev/null s_client leaves as soon as the handshake is over, so its exit code
  // tells how the handshake went.
  int rc = RunProgram({"/bin/sh", "-c",
                       "openssl s_client -connect 127.0.0.1:" + std::to_string(httpsPort) +
                           " -tls1_1 </dev/null >/dev/null 2>&1"});
  EXPECT_NE(rc, 0) << "a TLS 1.1 handshake must fail";
  // The counterpart on the same port: TLS 1.2 succeeds, so the failure above cannot be put down to
  // a port that does not answer.
  rc = RunProgram({"/bin/sh", "-c",
                   "openssl s_client -connect 127.0.0.1:" + std::to_string(httpsPort) +
                       " -tls1_2 </dev/null >/dev/null 2>&1"});
  EXPECT_EQ(rc, 0);
}

TEST_F(ListenerTest, PlainPortTakenRunsOnTlsAlone) {
  // Holds the plain port from before the start until the end of the test, so the broker cannot
  // bind it.
  Poco::Net::ServerSocket taken(
      Poco::Net::SocketAddress("0.0.0.0", static_cast<Poco::UInt16>(httpPort)));
  Configure();
  // One working listener is enough for a start to return 0; the failed one shows only in the log.
  EXPECT_EQ(server->StartService(), 0);
  EXPECT_TRUE(Answers("https", httpsPort));
  EXPECT_NE(LogText().find("> Action: Start WSDL Service, code 1002"), std::string::npos);
}

TEST_F(ListenerTest, TlsPortZeroRunsPlainAloneWithoutCertificates) {
  Configure(false);
  // Configure has written a non-zero SSL port into the ini, so the override has to come after it
  // and before StartService.
  server->SetHttpsPort(0);
  EXPECT_EQ(server->StartService(), 0);
  EXPECT_TRUE(Answers("http", httpPort));
  EXPECT_FALSE(fs::exists(dir.Path() / "certs" / "ca.cer"));
  EXPECT_EQ(LogText().find("SSL"), std::string::npos) << "nothing is logged for the TLS listener";
}

TEST_F(ListenerTest, NoListenerStartsGives1001AndStops) {
  // With the plain port occupied and the TLS port set to 0 below, neither listener can come up,
  // and the start must report 1001 instead of 0.
  Poco::Net::ServerSocket taken(
      Poco::Net::SocketAddress("0.0.0.0", static_cast<Poco::UInt16>(httpPort)));
  Configure(false);
  server->SetHttpsPort(0);
  EXPECT_EQ(server->StartService(), 1001);
  EXPECT_FALSE(server->IsStarted());
  const std::string log = LogText();
  EXPECT_NE(log.find("[NOTE] Остановлены все WSDL сервисы"), std::string::npos);
  EXPECT_NE(log.find("[ERROR] Сервисы PX не удалось запустить"), std::string::npos);
}

TEST_F(ListenerTest, StartAfterStopReusesListenersAndWritesOwnRowOnce) {
  Configure();
  ASSERT_EQ(server->StartService(), 0);
  ASSERT_EQ(server->StopService(), 0);
  ASSERT_EQ(server->StartService(), 0);
  EXPECT_TRUE(Answers("http", httpPort));
  EXPECT_TRUE(Answers("https", httpsPort));
  // Both starts ran on the same registry file, so a start that inserted its row without looking
  // for an existing one would give 2 here.
  EXPECT_EQ(OwnRows(), 1u);
}

TEST_F(ListenerTest, StartWhileRunningEndsStopped) {
  Configure();
  ASSERT_EQ(server->StartService(), 0);
  // The second start does not leave the first one running: it returns 1001 and takes the working
  // listeners down, as the checks below show.
  EXPECT_EQ(server->StartService(), 1001);
  EXPECT_NE(LogText().find("[ERROR] WSDL сервис запущен ранее, порт " + std::to_string(httpPort)),
            std::string::npos);
  EXPECT_FALSE(Answers("http", httpPort));
  EXPECT_FALSE(server->IsStarted());
}

TEST_F(ListenerTest, MissingKeyMeansNoGenerationAndNoTls) {
  // The certificates go in without test.key. Configure is then told not to copy them, since its
  // own copy would bring the key back.
  CopyCertificates(dir.Path() / "certs", false);
  Configure(false);
  // The plain listener alone makes the start succeed; the missing key costs only TLS.
  EXPECT_EQ(server->StartService(), 0);
  EXPECT_FALSE(fs::exists(dir.Path() / "certs" / "test.key"));
  EXPECT_FALSE(Answers("https", httpsPort));
  EXPECT_NE(
      LogText().find("[ERROR] WSDL сервис(SSL) не запущен. Не найден путь - \"Certificate Path\" "),
      std::string::npos);
}

TEST_F(ListenerTest, SecondServerCannotTakeTheSamePorts) {
  Configure();
  ASSERT_EQ(server->StartService(), 0);
  // Built from the same ini, so it shares ports and database file with the first. Its failed start
  // must not disturb the listeners that already hold the ports.
  TestBroker second(ini);
  ASSERT_TRUE(second.Made());
  EXPECT_EQ(second.StartService(), 1001);
  EXPECT_TRUE(Answers("http", httpPort)) << "the first keeps serving";
  EXPECT_TRUE(Answers("https", httpsPort));
}

TEST_F(ListenerTest, FeatureServersOverHttpsNeedATrustedCertificate) {
  const std::string ca = (SharedCertificates() / "ca.cer").string();
  // Port 0 lets the system choose; the number is then read from the child process to build the
  // URL.
  ChildProcess fs({PX_SAMPLE_FS, "--port", "0", "--cert",
                   (SharedCertificates() / "test.cer").string(), "--key",
                   (SharedCertificates() / "test.key").string()});
  const std::string url =
      "https://127.0.0.1:" + std::to_string(fs.ReadListeningPort()) + "/soap/IStructuresInfo";
  // Registers the secured feature server under the given GUID and sends one request for its
  // structure. Both rounds share the URL and the registry file, so the GUID is what keeps their
  // registrations apart.
  auto route = [&](const std::string& guid) {
    EXPECT_EQ(ResultCode(*server->SetFSAvailableStructures(
                  Registration(TCompression::c_Base64, guid, "{T}", url, StructuresXml({"S"})))),
              0);
    return server->SetClientRequest(Request(TCompression::c_Base64, "S", "<secure/>"));
  };
  // Signed by a CA the system does not know: the call fails and the instance is dropped.
  Configure();
  ASSERT_EQ(server->StartService(), 0);
  EXPECT_EQ(ResultCode(*route("{UNTRUSTED}")), 7);
  server.reset();
  // With the CA named in the settings the same feature server is reached.
  Configure(true, "[PX_CONNECTION]\nfs_ca_file=" + ca + "\n");
  ASSERT_EQ(server->StartService(), 0);
  auto a = route("{TRUSTED}");
  EXPECT_EQ(Decoded(a->XMLDataPacket, a->Compression), "<secure/>");
}

TEST_F(ListenerTest, MissingDatabaseFolderGives100) {
  // Has to be set before Configure, which copies it into the ini. The folder is never created, so
  // the database file cannot be opened.
  dbPath = (dir.Path() / "no-such-folder" / "reg.pxdb").string();
  Configure(true, "");
  // The store fails before any listener serves: the code is 100, not the 1001 of a listener
  // failure, and the plain port stays silent.
  EXPECT_EQ(server->StartService(), 100);
  EXPECT_FALSE(Answers("http", httpPort));
  const std::string log = LogText();
  EXPECT_NE(log.find("> Module: DB Utils\r\n> Action: Create SQL connection"), std::string::npos);
  EXPECT_NE(log.find("[NOTE] Путь к базе данных: " + dbPath), std::string::npos);
  EXPECT_NE(log.find("[ERROR] Сервисы PX не удалось запустить"), std::string::npos);
}

}  // namespace
}  // namespace px::test

namespace px::test {
namespace {

// A request that reaches the object after its service stopped (a dispatch racing the stop)
// is refused with a clear answer; nothing touches the closed registry.
TEST_F(ListenerTest, CallsAfterStopAreRefusedCleanly) {
  Configure();
  ASSERT_EQ(server->StartService(), 0);
  ASSERT_EQ(server->StopService(), 0);

  // The calls are wrapped in functions so that each runs inside EXPECT_THROW below and a failure
  // names the operation.
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"SetFSAvailableStructures",
       [&] {
         server->SetFSAvailableStructures(
             Registration(TCompression::c_Base64, "{I}", "{T}", "http://h/", StructuresXml({"S"})));
       }},
      {"RemoveFS", [&] { server->RemoveFS("{I}"); }},
      {"GetStructuresList", [&] { server->GetStructuresList(); }},
      {"SetClientRequest", [&] { server->SetClientRequest(Request(TCompression::c_Base64, "S")); }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_THROW(call(), ServiceUnavailableError) << name;
  }

  // Through the SOAP dispatch: 503 with a Server fault.
  SoapCallContext context;
  context.offload = InlineCall().offload;
  // The test:: prefix is needed: inside a test body a bare Run would find the member function of
  // the gtest base class first.
  const SoapResponse r = test::Run(DispatchSoap(
      server->Object(), SoapMessageWriter("GetStructuresList", kOrvexNamespace).Finish(),
      "http://h", ContractEdition::kBroker, context));
  EXPECT_EQ(r.Status, 503);
  EXPECT_NE(r.Body.find("SOAP-ENV:Server"), std::string::npos) << r.Body;
  EXPECT_NE(r.Body.find("The service is stopped"), std::string::npos) << r.Body;

  // Through the web front: the information page answers 503 too.
  const HttpHandler front = ServerWebFront(server->Object(), true);
  HttpRequest page;
  page.method = "GET";
  page.path = "/";
  // Path and query are separate fields, so this stands for GET /?info.
  page.query = "info";
  EXPECT_EQ(test::Run(front(page, InlineCall().offload)).status, 503);

  // And a new start serves again.
  ASSERT_EQ(server->StartService(), 0);
  // A stop is not final for the object: the same instance that refused the calls above serves
  // after another start.
  EXPECT_TRUE(Answers("http", httpPort));
}

}  // namespace
}  // namespace px::test
