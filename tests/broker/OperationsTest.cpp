// Registration, listing, routing and the self-answered structure, called on a started server
// object with a real SQLite registry and real feature servers on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <pugixml.hpp>
#include <regex>
#include <thread>

#include "BrokerTestSupport.h"
#include "db/SqliteDatabase.h"
#include "net/HttpListener.h"
#include "registry/RegistryTables.h"
#include "web/ServerWebFront.h"

namespace px::test {
namespace {

namespace fs = std::filesystem;
using C = TCompression;

// Calls a started broker's operations directly and checks three things against each other: the
// result code, the rows in the SQLite file and the text of the log. StartFS supplies feature
// servers as child processes, Register puts them into the registry, and SetClientRequest then
// routes to them. Rows reads the file through its own connection, so it sees what was really
// stored and not what the broker holds in memory. Each test gets a new folder and so begins with
// an empty registry but for the server's own structure.
class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs on a broker that
    // was not made or did not start.
    ASSERT_TRUE(server.Made());
    ASSERT_EQ(server->StartService(), 0);
  }
  void TearDown() override {
    // TearDown runs even after a failed SetUp, hence the check before the object is used.
    if (server.Made()) server->StopService();
  }

  // A sample feature server process in the given mode; returns its SOAP address.
  std::string StartFS(const std::string& mode, std::unique_ptr<ChildProcess>& proc,
                      const std::string& record = "") {
    // Port 0 lets the system choose, so several feature servers can run at once without clashing;
    // the real number comes back from the child.
    std::vector<std::string> argv{PX_SAMPLE_FS, "--port", "0", "--mode", mode};
    if (!record.empty()) argv.insert(argv.end(), {"--record", record});
    // The caller's pointer owns the process and has to live as long as the returned address is in
    // use.
    proc = std::make_unique<ChildProcess>(argv);
    int port = proc->ReadListeningPort();
    EXPECT_GT(port, 0);
    return "http://127.0.0.1:" + std::to_string(port) + "/soap/IStructuresInfo";
  }

  // Besides returning the result code, checks for every registration, refused ones included, that
  // the answer carries the request's own ID and compression.
  int Register(const TFeatureServer& fs) {
    auto a = server.SetFSAvailableStructures(fs);
    EXPECT_TRUE(a);
    EXPECT_EQ(a->IDRequest, fs.IDRequest);
    EXPECT_EQ(a->Compression, fs.Compression);
    return ResultCode(*a);
  }

  // Rows of a registry table as "col|col|..." strings, in rowid order, read through a
  // connection of the test's own.
  std::vector<std::string> Rows(const std::string& sql) {
    SqliteDatabase db;
    db.path = (dir.Path() / "reg.pxdb").string();
    EXPECT_EQ(db.Init(SqliteRegistryTables()), 0);
    std::mutex lock;
    auto q = db.CreateQuery(sql);
    db.OpenQuery(*q, lock);
    std::vector<std::string> rows;
    for (; !q->Eof(); q->Next()) {
      std::string r;
      for (int i = 0; i < q->FieldCount(); ++i) r += (i ? "|" : "") + q->Fields(i).AsString();
      rows.push_back(r);
    }
    return rows;
  }

  std::vector<std::string> ListedStructures() {
    auto a = server.GetStructuresList();
    pugi::xml_document doc;
    const std::string xml = Decoded(a->XMLDataPacket, a->Compression);
    EXPECT_TRUE(doc.load_string(xml.c_str())) << xml;
    std::vector<std::string> names;
    // Names are kept in the order of the answer, so comparing the result with a vector checks the
    // sorting too.
    for (auto s : doc.child("Structures").children("Structure")) {
      names.emplace_back(s.attribute("name").value());
    }
    return names;
  }

  // Must stay above server, whose initializer writes the ini into this folder; it is also
  // destroyed after it.
  TempDir dir;
  // The timeouts are short so that tests with dead feature servers end quickly. They are given in
  // seconds here, while the PXInfo sent on carries milliseconds.
  TestBroker server{
      WriteIni(dir.Path(), "[PX_CONNECTION]\ndef_port=" + std::to_string(ClosedPort()) +
                               "\nSSL_port=-1\ndb_path=" + (dir.Path() / "reg.pxdb").string() +
                               "\nconnect_timeout(s)=2\nreceive_timeout(s)=3\nsend_timeout(s)=3\n"
                               "[PX]\ncertificate_path=" +
                               (dir.Path() / "certs").string() + "\n")};
};

TEST_F(OperationsTest, NewRegistryListsOnlyTheSelfStructure) {
  EXPECT_EQ(ListedStructures(), std::vector<std::string>{"PX_FEATURE_SERVERS_LIST"});
}

TEST_F(OperationsTest, RegistrationWritesRowsAndListsInCharacterOrder) {
  // Registered as b, A, a and listed below as A, PX_FEATURE_SERVERS_LIST, a, b: capitals come
  // before small letters by character code, and the server's own structure is sorted in among the
  // others.
  EXPECT_EQ(Register(Registration(C::c_Base64_LZ, "{I1}", "{T1}", "http://a/",
                                  StructuresXml({"b", "A", "a"}), "Orders server")),
            0);
  EXPECT_EQ(Rows("select GUID, NAME from FS_TYPE"), std::vector<std::string>{"{T1}|Orders server"});
  EXPECT_EQ(Rows("select GUID, URL, WSDL, WSDL_SERVICE, WSDL_PORT, TYPE_GUID from FS_ADRESS"),
            std::vector<std::string>{"{I1}|http://a/||||{T1}"});
  EXPECT_EQ(ListedStructures(),
            (std::vector<std::string>{"A", "PX_FEATURE_SERVERS_LIST", "a", "b"}));
  EXPECT_NE(
      server.log.Text().find("Успешно обработан запрос \"Set FS avaliable structures\", instance "
                             "GUID - {I1} Request(REG-{I1})"),
      std::string::npos);
}

TEST_F(OperationsTest, StructureListRules) {
  // Empty names and duplicates are rows too; deeper or lower-case elements are not.
  ASSERT_EQ(
      Register(Registration(C::c_Base64, "{I1}", "{T1}", "http://a/",
                            "<R><STRUCTURE name=\"A\"/><STRUCTURE/><STRUCTURE name=\"A\"/>"
                            "<X><STRUCTURE name=\"deep\"/></X><structure name=\"low\"/></R>")),
      0);
  // Ordering by rowid gives the order of insertion, which has to match the order of the elements
  // in the document.
  EXPECT_EQ(Rows("select NAME from FS_STRUCTURE where GUID = '{I1}' order by rowid"),
            (std::vector<std::string>{"A", "", "A"}));
}

// One registration the broker must refuse. The data is kept as a function, so it is built when the
// test runs and not while the static parameter list is set up.
struct RefusedCase {
  // Also becomes the suffix of the test's name, so it may hold only letters, digits and
  // underscores.
  const char* name;
  std::function<TFeatureServer()> make;
  int code;
  // Null when the case has no such note; the test then skips that check.
  const char* fullLogNote;  // written only with full logging on
};

// gtest finds this by argument-dependent lookup and prints the name in failures; without it the
// parameter would appear as raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedRegistration : public OperationsTest,
                            public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedRegistration, AnswersCodeAndWritesNothing) {
  // Must precede the registration, as the notes that name the empty parameter are written only in
  // this mode.
  server->SetFullLog(true);
  EXPECT_EQ(Register(GetParam().make()), GetParam().code);
  EXPECT_TRUE(Rows("select * from FS_TYPE").empty());
  EXPECT_TRUE(Rows("select * from FS_ADRESS").empty());
  // The row written at start is the baseline, so a count of 1 means that the refused registration
  // added nothing.
  EXPECT_EQ(Rows("select * from FS_STRUCTURE").size(), 1u) << "only the server's own row";
  const std::string log = server.log.Text();
  if (GetParam().fullLogNote) {
    EXPECT_NE(log.find(std::string("[NOTE] ") + GetParam().fullLogNote), std::string::npos) << log;
  }
  // The error about empty parameters belongs to code 5; the malformed list is refused with 8 and
  // is not expected to log it.
  if (GetParam().code == 5) {
    EXPECT_NE(log.find("[ERROR] Обнаружены пустые параметры в запросе, ID "), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Registration, RefusedRegistration,
    ::testing::Values(
        RefusedCase{
            "NoInstance",
            [] { return Registration(C::c_Base64, "", "{T}", "http://a/", StructuresXml({"A"})); },
            5, "в запросе обнаружен пустой параметр InstanceGUID"},
        RefusedCase{
            "NoType",
            [] { return Registration(C::c_Base64, "{I}", "", "http://a/", StructuresXml({"A"})); },
            5, "в запросе обнаружен пустой параметр FeatureTypeGUID"},
        RefusedCase{"WsdlWithoutPort",
                    [] {
                      // The URL is empty, and WSDL and service are given without a port. An
                      // address needs either the URL or the complete WSDL group, so this still
                      // counts as a missing address.
                      auto r = Registration(C::c_Base64, "{I}", "{T}", "", StructuresXml({"A"}));
                      r.WSDL = EncodePayload("http://a/wsdl", C::c_Base64);
                      r.Service = EncodePayload("S", C::c_Base64);
                      return r;
                    },
                    5, "в запросе обнаружен пустой параметр WSDL adrress"},
        RefusedCase{"NoStructureElement",
                    [] {
                      // Well-formed XML, but the element name is matched with its case, so the
                      // list holds no STRUCTURE at all and gives 5. The next case is broken XML
                      // and gives 8.
                      return Registration(C::c_Base64_ZLib, "{I}", "{T}", "http://a/",
                                          "<R><structure name=\"a\"/></R>");
                    },
                    5, "empty parameter <STRUCTURE>"},
        RefusedCase{
            "ListNotXml",
            [] { return Registration(C::c_Base64, "{I}", "{T}", "http://a/", "<R><STRUCTURE"); }, 8,
            nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OperationsTest, FullLogNotesOnlyWhatIsMissing) {
  server->SetFullLog(true);
  EXPECT_EQ(Register(Registration(C::c_Base64, "", "{T}", "http://a/", StructuresXml({"A"}))), 5);
  const std::string log = server.log.Text();
  EXPECT_NE(log.find("пустой параметр InstanceGUID"), std::string::npos);
  // The type and the address were filled in, so notes about them would mislead whoever reads the
  // log.
  EXPECT_EQ(log.find("пустой параметр FeatureTypeGUID"), std::string::npos);
  EXPECT_EQ(log.find("пустой параметр WSDL adrress"), std::string::npos);
}

TEST_F(OperationsTest, SecondRegistrationIsRefusedAndKeepsTheFirst) {
  ASSERT_EQ(
      Register(Registration(C::c_Base64, "{I}", "{T}", "http://a/", StructuresXml({"A"}), "First")),
      0);
  // Same instance GUID with another URL, structure and type name: code 2, and nothing of the
  // second registration may replace or join the first.
  EXPECT_EQ(Register(Registration(C::c_Base64, "{I}", "{T}", "http://b/", StructuresXml({"B"}),
                                  "Second")),
            2);
  EXPECT_EQ(Rows("select NAME from FS_STRUCTURE where GUID = '{I}'"),
            std::vector<std::string>{"A"});
  EXPECT_NE(server.log.Text().find(
                "[WARNING] Попытка повторной регистрации сервера. ID запроса - REG-{I}"),
            std::string::npos);
  // A known type keeps its first name.
  ASSERT_EQ(Register(Registration(C::c_Base64, "{I2}", "{T}", "http://c/", StructuresXml({"C"}),
                                  "Other")),
            0);
  EXPECT_EQ(Rows("select NAME from FS_TYPE"), std::vector<std::string>{"First"});
}

// An identifier with a line break in it must not write lines of its own into the log: the
// break shows as an escape inside the one line that names the identifier.
TEST_F(OperationsTest, LineBreaksInClientTextCannotForgeLogLines) {
  // Holds a real line break followed by text shaped like a stamped log line. The next string is
  // the same text with the break written as backslash escapes, as the log has to show it.
  const std::string forged = "{I1}\r\n01.01.2024 00:00:00.000> [ERROR] forged";
  const std::string shown = "{I1}\\r\\n01.01.2024 00:00:00.000> [ERROR] forged";
  ASSERT_EQ(Register(Registration(C::c_Base64, forged, "{T}", "http://a/", StructuresXml({"A"}))),
            0);
  ASSERT_EQ(ResultCode(*server.RemoveFS(forged)), 0);
  const std::string log = server.log.Text();
  std::vector<std::string> lines;
  size_t start = 0;
  // Cuts the log at each CRLF and steps over its two characters; text after the last CRLF is not
  // collected.
  for (size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(log.substr(start, end - start));
  const std::regex stamped(R"(^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}> (.*)$)");
  std::vector<std::string> mentions;
  for (const auto& line : lines) {
    std::smatch m;
    if (std::regex_match(line, m, stamped)) {
      // rfind with position 0 can match only at the very start, so a result of 0 would mean that a
      // stamped line begins with the client's text.
      EXPECT_NE(m[1].str().rfind("[ERROR] forged", 0), 0u) << "a forged line: " << line;
    }
    if (line.find("forged") != std::string::npos) mentions.push_back(line);
  }
  // Received, registered (instance and request ID), removed: three lines, each whole.
  ASSERT_EQ(mentions.size(), 3u) << log;
  for (const auto& line : mentions) EXPECT_NE(line.find(shown), std::string::npos) << line;
  std::smatch m;
  EXPECT_TRUE(std::regex_match(
      mentions[2], m,
      std::regex(R"(^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}> \[NOTE\] .*"Remove FS", instance )"
                 R"(GUID - \{I1\}\\r\\n01\.01\.2024 00:00:00\.000> \[ERROR\] forged\. .*$)")))
      << mentions[2];
}

TEST_F(OperationsTest, RemoveKeepsTypeUntilItsLastInstanceGoes) {
  ASSERT_EQ(Register(Registration(C::c_Base64, "{I1}", "{T}", "http://a/", StructuresXml({"A"}))),
            0);
  ASSERT_EQ(Register(Registration(C::c_Base64, "{I2}", "{T}", "http://b/", StructuresXml({"B"}))),
            0);
  // Registrations here use plain Base64 and RemoveFS takes no compression from its caller, so
  // setting a different one on the server shows where the answer's encoding comes from.
  server->SetCompression(C::c_Base64_LZ);
  auto a = server.RemoveFS("{I1}");
  EXPECT_EQ(a->Compression, C::c_Base64_LZ) << "RemoveFS answers in the server's encoding";
  EXPECT_EQ(ResultCode(*a), 0);
  // {I2} still refers to the type, so it has to outlive {I1}; only the next removal takes it away.
  EXPECT_EQ(Rows("select GUID from FS_TYPE"), std::vector<std::string>{"{T}"});
  EXPECT_EQ(ResultCode(*server.RemoveFS("{I2}")), 0);
  EXPECT_TRUE(Rows("select GUID from FS_TYPE").empty());
  // Removing an unknown instance is a success, so a feature server may repeat its removal without
  // getting an error.
  EXPECT_EQ(ResultCode(*server.RemoveFS("{never-registered}")), 0);
  // The server's own identifier is refused: its structure stays listed.
  EXPECT_EQ(ResultCode(*server.RemoveFS(server->Settings().own_guid)), 6);
  EXPECT_EQ(ListedStructures(), std::vector<std::string>{"PX_FEATURE_SERVERS_LIST"});
}

TEST_F(OperationsTest, ConcurrentRegistrationsOfOneInstance) {
  // Exactly one of many simultaneous registrations of one new instance wins; the others are
  // told it is already registered, and the registry holds one complete registration.
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock. The values are read only after the joins.
  std::vector<int> codes(16);
  for (size_t i = 0; i < codes.size(); ++i) {
    // The index is captured by value because the loop changes it while earlier threads may still
    // be running.
    threads.emplace_back([&, i] {
      codes[i] = ResultCode(*server.SetFSAvailableStructures(
          Registration(C::c_Base64, "{SAME}", "{T}", "http://a/", StructuresXml({"A", "B"}))));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 2), 15);
  // Two rows for A and B mean one complete registration; a loser that had written before being
  // refused would leave more.
  EXPECT_EQ(Rows("select NAME from FS_STRUCTURE where GUID = '{SAME}'").size(), 2u);
}

TEST_F(OperationsTest, RoutingByNameFoldsOnlyLatinCase) {
  std::unique_ptr<ChildProcess> fs;
  const std::string url = StartFS("echo", fs);
  ASSERT_EQ(
      Register(Registration(C::c_Base64, "{I}", "{T}", url, StructuresXml({"Orders", "Путь"}))), 0);
  // The first two differ from the registered "Orders" only in Latin case and match. "ПУТЬ" differs
  // from "Путь" in Cyrillic case, which is not folded, and "Order" is only a prefix, so both give
  // code 3.
  struct {
    std::string name;
    bool found;
  } cases[] = {
      {"ORDERS", true}, {"orders", true}, {"Путь", true}, {"ПУТЬ", false}, {"Order", false}};
  for (const auto& c : cases) {
    // The payload contains the requested name, so the echoed answer proves that this very request
    // reached the feature server.
    auto a = server.SetClientRequest(Request(C::c_Base64, c.name, "<D>" + c.name + "</D>"));
    ASSERT_TRUE(a);
    if (c.found) {
      EXPECT_EQ(Decoded(a->XMLDataPacket, a->Compression), "<D>" + c.name + "</D>") << c.name;
    } else {
      EXPECT_EQ(ResultCode(*a), 3) << c.name;
    }
  }
  EXPECT_NE(server.log.Text().find("[NOTE] NOTIFICATION. FS is not available. Request(REQ-1)"),
            std::string::npos);
}

TEST_F(OperationsTest, ForwardedRequestKeepsClientFieldsAndGetsOurPXInfo) {
  std::unique_ptr<ChildProcess> fs;
  // The feature server writes the request it received to this file, which shows what the broker
  // sent and not just what came back.
  const fs::path record = dir.Path() / "received.xml";
  const std::string url = StartFS("echo", fs, record.string());
  ASSERT_EQ(Register(Registration(C::c_Base64, "{I}", "{T}", url, StructuresXml({"S"}))), 0);
  auto req = Request(C::c_Base64_ZLib, "S", "<payload>данные</payload>");
  auto a = server.SetClientRequest(req);
  ASSERT_TRUE(a);
  // The feature server echoes what it received: the client's encoded fields unchanged...
  EXPECT_EQ(a->XMLDataPacket, req.XMLDataPacket);
  EXPECT_EQ(a->IDRequest, req.IDRequest);
  EXPECT_EQ(a->Compression, C::c_Base64_ZLib);
  const std::string body = ReadFile(record);
  EXPECT_NE(body.find(req.StructureName), std::string::npos);
  EXPECT_NE(body.find(">caUpdateOrInsert<"), std::string::npos);
  // The encoded field itself is searched for, so the check covers the bytes the client sent.
  EXPECT_EQ(body.find(req.PXInfo), std::string::npos) << "the client's PXInfo is replaced";
  // ...and PXInfo is the broker's own description, encoded with the request's compression.
  pugi::xml_document info;
  ASSERT_TRUE(info.load_string(Decoded(a->PXInfo, C::c_Base64_ZLib).c_str()));
  EXPECT_EQ(std::string(info.child("PX_INFO").child("InstanceGUID").attribute("value").value()),
            server->Settings().own_guid);
  // The ini sets receive_timeout(s)=3, and the description passed on gives the same value as 3000.
  EXPECT_EQ(info.child("PX_INFO").child("Timeout").attribute("ReceiveTimeout").as_int(), 3000);
}

TEST_F(OperationsTest, RoutingByFSGUIDIgnoresStructureButNotSelfStructure) {
  std::unique_ptr<ChildProcess> fs;
  const std::string url = StartFS("echo", fs);
  ASSERT_EQ(Register(Registration(C::c_Base64, "{I}", "{T}", url, StructuresXml({"S"}))), 0);
  // The fourth argument names the instance. {I} serves only "S", yet the request goes through,
  // because with an instance given the structure name is not looked up.
  auto a = server.SetClientRequest(Request(C::c_Base64_LZ, "not-served", "<x/>", "{I}"));
  EXPECT_EQ(Decoded(a->XMLDataPacket, a->Compression), "<x/>");
  // The echo server would have returned the empty payload, so a PACKET in the answer shows that
  // the broker answered by itself although {I} was named.
  auto self = server.SetClientRequest(Request(C::c_Base64, "PX_FEATURE_SERVERS_LIST", "", "{I}"));
  EXPECT_NE(Decoded(self->XMLDataPacket, C::c_Base64).find("<PACKET>"), std::string::npos);
  // Unlike registered names, the server's own name is matched with its exact case, and no feature
  // server offers the small-letter form, hence 3.
  auto lower = server.SetClientRequest(Request(C::c_Base64, "px_feature_servers_list"));
  EXPECT_EQ(ResultCode(*lower), 3);
}

// Three kinds of failure give the client the same code 7 but treat the registry differently: an
// empty answer leaves the instance in place, while a fault and a refused connection remove it.
TEST_F(OperationsTest, EmptyAnswerKeepsFaultAndDownRemove) {
  std::unique_ptr<ChildProcess> empty, fault;
  ASSERT_EQ(Register(Registration(C::c_Base64, "{E}", "{T}", StartFS("empty", empty),
                                  StructuresXml({"E"}))),
            0);
  ASSERT_EQ(Register(Registration(C::c_Base64, "{F}", "{T}", StartFS("fault", fault),
                                  StructuresXml({"F"}))),
            0);
  // Nobody listens on this port. The type {T2} is used by this instance alone, so it has to
  // disappear with it, whereas {T} is kept by {E}.
  ASSERT_EQ(Register(Registration(C::c_Base64, "{D}", "{T2}",
                                  "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/soap",
                                  StructuresXml({"D"}))),
            0);
  EXPECT_EQ(ResultCode(*server.SetClientRequest(Request(C::c_Base64, "E"))), 7);
  EXPECT_EQ(Rows("select GUID from FS_ADRESS where GUID = '{E}'").size(), 1u) << "stays registered";
  for (const char* s : {"F", "D"}) {
    EXPECT_EQ(ResultCode(*server.SetClientRequest(Request(C::c_Base64, s))), 7) << s;
    // The first call failed with 7 and removed the instance, so the repeat finds no one serving
    // the structure and gets 3.
    EXPECT_EQ(ResultCode(*server.SetClientRequest(Request(C::c_Base64, s))), 3) << s;
  }
  EXPECT_EQ(Rows("select GUID from FS_TYPE"), std::vector<std::string>{"{T}"})
      << "the type of the last removed instance goes with it";
  const std::string log = server.log.Text();
  EXPECT_NE(
      log.find("[ERROR] Get Structure from feature server. Feature answer = nil, Request(REQ-1)"),
      std::string::npos);
  EXPECT_NE(log.find("FS не ответил на запрос клиента и был удален. GUID FS {F}"),
            std::string::npos);
  EXPECT_NE(log.find("> Action: Get Structure from feature server"), std::string::npos);
}

TEST_F(OperationsTest, FullLogDumps) {
  server->SetFullLog(true);
  std::unique_ptr<ChildProcess> fs;
  ASSERT_EQ(
      Register(Registration(C::c_Base64, "{I}", "{T}", StartFS("echo", fs), StructuresXml({"S"}))),
      0);
  // The payload is sent compressed, while the dumps below must show it decoded; the non-ASCII
  // letter checks that the text survives this.
  server.SetClientRequest(Request(C::c_Base64_LZ, "S", "<p>ü</p>"));
  const std::string log = server.log.Text();
  EXPECT_NE(log.find("[NOTE] \r\nClient Request:\r\nCompression: c_Base64_LZ\r\nClientAction: "
                     "caUpdateOrInsert\r\nStructureName: S\r\nXMLDataPacket: <p>ü</p>\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\r\nRedirect to FS:\r\nURL: http://127.0.0.1:"), std::string::npos);
  // Registered by URL only, so the WSDL fields are dumped with empty values.
  EXPECT_NE(log.find("\r\nWSDL_SERVICE\r\nWSDL_PORT: \r\n"), std::string::npos);
  EXPECT_NE(log.find("\r\nAnswer:\r\nCompression: c_Base64_LZ\r\nIDRequest(from FS): REQ-1\r\n"
                     "XMLDataPacket <p>ü</p>\r\n"),
            std::string::npos);
}

TEST_F(OperationsTest, SelfStructurePacket) {
  // {I2} with structure B goes in before {I1} with A, yet the rows at the end are expected as A,
  // B: they follow the structure name, not the order of registration.
  ASSERT_EQ(
      Register(Registration(C::c_Base64, "{I2}", "{T}", "http://b/", StructuresXml({"B"}), "Kind")),
      0);
  // The ampersand and the quotes must be escaped in the packet; otherwise the document would not
  // load or the URL would come back changed.
  ASSERT_EQ(Register(Registration(C::c_Base64, "{I1}", "{T}", "http://a/?x=1&y=\"2\"",
                                  StructuresXml({"A"}))),
            0);
  auto a = server.SetClientRequest(Request(C::c_Base64_ZLib, "PX_FEATURE_SERVERS_LIST"));
  ASSERT_EQ(a->Compression, C::c_Base64_ZLib);
  const std::string xml = Decoded(a->XMLDataPacket, C::c_Base64_ZLib);
  ASSERT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << xml;
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(xml.c_str())) << xml;
  auto packet = doc.child("PACKET");
  // Taking the first child and then its sibling fixes the order of the two blocks, which a lookup
  // by name would not notice.
  auto info = packet.first_child();
  EXPECT_STREQ(info.name(), "FS_INFO");
  EXPECT_EQ(std::string(info.attribute("instance_guid").value()), server->Settings().own_guid);
  EXPECT_EQ(std::string(info.attribute("fstype_guid").value()), server->Settings().own_guid);
  EXPECT_STREQ(info.child("TABLE").attribute("name").value(), "PX_FEATURE_SERVERS_LIST");
  EXPECT_TRUE(std::regex_match(info.child("TABLE").attribute("last_update").value(),
                               std::regex(R"(\d\d\.\d\d\.\d{4})")));
  auto dataset = info.next_sibling();
  EXPECT_STREQ(dataset.name(), "DATAOUT");
  EXPECT_STREQ(dataset.child("DATASET").attribute("name").value(), "STRUCTURES");
  auto dp = dataset.child("DATASET").child("DATAPACKET");
  ASSERT_TRUE(dp);
  std::vector<std::string> fields;
  for (auto f : dp.child("METADATA").child("FIELDS").children("FIELD")) {
    fields.emplace_back(f.attribute("attrname").value());
  }
  // Compared as a whole, so the names and the order of the columns are both fixed for clients that
  // read them.
  EXPECT_EQ(fields, (std::vector<std::string>{"STRUCTURE_NAME", "FS_GUID", "FS_TYPE_GUID",
                                              "FS_TYPE_NAME", "URL"}));
  std::vector<std::string> rows;
  for (auto r : dp.child("ROWDATA").children("ROW")) {
    rows.push_back(std::string(r.attribute("STRUCTURE_NAME").value()) + "|" +
                   r.attribute("FS_GUID").value() + "|" + r.attribute("FS_TYPE_NAME").value() +
                   "|" + r.attribute("URL").value());
  }
  // Both rows carry "Kind": the second registration gave no type name, and the one stored with the
  // first registration of {T} applies.
  EXPECT_EQ(rows, (std::vector<std::string>{"A|{I1}|Kind|http://a/?x=1&y=\"2\"",
                                            "B|{I2}|Kind|http://b/"}));
}

TEST_F(OperationsTest, SelfStructureOfEmptyRegistryHasNoRows) {
  auto a = server.SetClientRequest(Request(C::c_Base64, "PX_FEATURE_SERVERS_LIST"));
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(Decoded(a->XMLDataPacket, C::c_Base64).c_str()));
  auto dp = doc.select_node("/PACKET/DATAOUT/DATASET/DATAPACKET").node();
  // pugixml answers lookups on a missing node with empty nodes, so without this check an absent
  // packet would pass for one without rows.
  ASSERT_TRUE(dp);
  EXPECT_FALSE(dp.child("ROWDATA").child("ROW"));
}

TEST_F(OperationsTest, GetCertificate) {
  // Recognizable starting values show which of the two out parameters a call has written.
  std::string root = "caller-root", cert = "caller-cert";
  EXPECT_EQ(server.GetCertificate(root, cert), 1) << "no certificates yet";
  EXPECT_EQ(root, "caller-root");
  fs::create_directories(dir.Path() / "certs");
  std::string ca(1200, 'x');
  // The stream is a temporary and closes at the end of the statement, so the content is on disk
  // before the next call reads it.
  std::ofstream(dir.Path() / "certs" / "ca.cer", std::ios::binary) << ca;
  EXPECT_EQ(server.GetCertificate(root, cert), 1) << "test.cer is missing";
  // The first certificate is already delivered when the second one fails, so a result of 1 does
  // not mean that both arguments are unchanged.
  EXPECT_EQ(root, ca);
  EXPECT_EQ(cert, "caller-cert");
  EXPECT_NE(server.log.Text().find("> Action: Get Certificate"), std::string::npos);
  // An empty file counts as present: the result is 0 and the caller's value is replaced by an
  // empty text.
  std::ofstream(dir.Path() / "certs" / "test.cer", std::ios::binary) << "";
  EXPECT_EQ(server.GetCertificate(root, cert), 0);
  EXPECT_EQ(cert, "");
}

// ---- Forwarding on the listener's event loops ----

// The broker's web front on a listener of the test's own with two event loops and two worker
// threads, called over loopback like any client does.
class ForwardOnLoopTest : public OperationsTest {
 protected:
  // Limits is static because it runs before the listener member exists.
  ForwardOnLoopTest() : listener(2, Limits()) {}

  static HttpListenerLimits Limits() {
    HttpListenerLimits limits;
    limits.event_loops = 2;
    // The longest a stop should wait for open calls; the hung-server test measures its stop
    // against a wider bound.
    limits.stop_grace = std::chrono::milliseconds(1000);
    return limits;
  }

  void SetUp() override {
    // The broker has to be running before the front can pass requests to it, so the listener opens
    // last and, in TearDown, closes first.
    OperationsTest::SetUp();
    // Port 0 lets the system choose; Call asks the listener for the real number.
    listener.Activate(0, ServerWebFront(server.Object(), true), 1u << 20, "127.0.0.1");
  }
  void TearDown() override {
    // A test may have deactivated the listener already, so this can be the second call on it.
    listener.Deactivate();
    OperationsTest::TearDown();
  }

  // Makes a client of its own for every call, so several threads can use it at the same time.
  AnswerPtr Call(const TClientRequest& request, int timeoutMs = 15000) {
    OrvexPlexaWSClient client(
        "http://127.0.0.1:" + std::to_string(listener.Port()) + "/soap/IOrvexPlexaWS", timeoutMs);
    return client.SetClientRequest(request);
  }

  HttpListener listener;
};

// More calls wait on a feature server that never answers than there are loops and worker
// threads; a call to another feature server through the same loops is answered meanwhile. A
// stop closes the waiting calls within its grace and leaves the silent server registered (the
// stop is not its failure).
TEST_F(ForwardOnLoopTest, AHungFeatureServerHoldsNeitherLoopsNorWorkers) {
  SilentListener hung;
  const std::string hungUrl = "http://127.0.0.1:" + std::to_string(hung.Port()) + "/soap";
  ASSERT_EQ(Register(Registration(C::c_Base64, "{H}", "{T}", hungUrl, StructuresXml({"H"}))), 0);
  std::unique_ptr<ChildProcess> fs;
  ASSERT_EQ(
      Register(Registration(C::c_Base64, "{G}", "{T}", StartFS("echo", fs), StructuresXml({"G"}))),
      0);
  // Two event loops and two worker threads make four, so six waiting calls would block everything
  // if each of them held one.
  constexpr int kHung = 6;
  std::vector<std::future<std::string>> waiting;
  for (int i = 0; i < kHung; ++i) {
    // launch::async gives each call a thread at once; a deferred one would not start until get,
    // and the wait for six running calls would fail.
    waiting.push_back(std::async(std::launch::async, [this] {
      try {
        // Far longer than the 5 seconds allowed below, so a call that ends in time was ended by
        // the stop and not by its own timeout.
        Call(Request(C::c_Base64, "H"), 30000);
        return std::string("answered");
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    }));
  }
  // Only when all six are waiting does the next call prove anything; sent earlier, it might simply
  // find a free loop or worker.
  EXPECT_TRUE(WaitUntil([&] { return server->RunningCalls(hungUrl) == kHung; }))
      << "every call waits at once";

  const auto good = Call(Request(C::c_Base64, "G", "<D>through</D>"));
  ASSERT_TRUE(good);
  EXPECT_EQ(Decoded(good->XMLDataPacket, good->Compression), "<D>through</D>");

  const auto stopping = std::chrono::steady_clock::now();
  listener.Deactivate();
  // The grace is 1 second; the wider bound leaves room for a slow machine and still catches a stop
  // that waits for the calls' full 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The text of the exception does not matter, only that no call received an answer.
    EXPECT_NE(w.get(), "answered");
  }
  EXPECT_EQ(server->RunningCalls(hungUrl), 0);
  // The closed calls must not go down the path that evicts a failed feature server, as the next
  // test shows it for a refused connection.
  EXPECT_EQ(Rows("select GUID from FS_ADRESS where GUID = '{H}'").size(), 1u);
}

// The routes that end on the loop without a feature server, the one that reads the registry
// on a worker, and a failed call whose eviction writes the registry on a worker.
TEST_F(ForwardOnLoopTest, EveryRouteAnswersAsTheBlockingOperationDoes) {
  // A port without a listener, so the forwarded call fails straight away and no timeout has to run
  // out.
  const std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/soap";
  ASSERT_EQ(Register(Registration(C::c_Base64, "{D}", "{T}", dead, StructuresXml({"D"}))), 0);

  EXPECT_EQ(ResultCode(*Call(Request(C::c_Base64, "not-served"))), 3);
  const auto self = Call(Request(C::c_Base64, "PX_FEATURE_SERVERS_LIST"));
  EXPECT_NE(Decoded(self->XMLDataPacket, C::c_Base64).find("<PACKET>"), std::string::npos);

  const auto failed = Call(Request(C::c_Base64, "D"));
  EXPECT_EQ(ResultCode(*failed), 7);
  // Read right after the answer arrives, so the eviction has to be finished before the client gets
  // its code 7.
  EXPECT_TRUE(Rows("select GUID from FS_ADRESS where GUID = '{D}'").empty()) << "evicted";
  EXPECT_EQ(server->RunningCalls(dead), 0);
  // The eviction's notes are the blocking operation's.
  const std::string log = server.log.Text();
  EXPECT_NE(log.find("FS не ответил на запрос клиента и был удален. GUID FS {D}"),
            std::string::npos);
  EXPECT_NE(log.find("Отправлен ответ \"Set Client Request\""), std::string::npos);
  // So are the counters.
  EXPECT_NE(server->Metrics().Render().find("\npx_feature_server_evictions_total 1\n"),
            std::string::npos);
}

}  // namespace
}  // namespace px::test
