// The real programs end to end: pxserver in a folder of its own, sample feature servers,
// and clients over HTTP and HTTPS.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <pugixml.hpp>
#include <regex>
#include <thread>

#include "LiteralFeatureServer.h"
#include "Registrations.h"
#include "SampleFeatureServer.h"
#include "TestSupport.h"
#include "TlsExchanges.h"
#include "codec/Utf16.h"
#include "soap/OrvexPlexaWSClient.h"
#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"

namespace px::test {
namespace {

namespace fs = std::filesystem;
using C = TCompression;

// Takes the raw bytes of a log file. The first-start test cuts the two-byte mark off beforehand
// because its pattern is anchored at the start of the text; the other callers merely search for a
// substring, so they pass the file whole.
std::string Utf16LeToUtf8(const std::string& bytes) {
  return Utf16ToUtf8(bytes);
}

// pxserver copied into a folder of its own, started with "/svc" on ports the system picks.
class Broker {
 public:
  // extraIni goes straight after the [PX_CONNECTION] header, so bare "key=value" lines land in
  // that section, while text that begins with "[PX]" opens a section of its own. With start=false
  // the folder and the executable are ready but proc stays null and both ports stay 0, so neither
  // Stop() nor Client() is of use until Start() has run.
  explicit Broker(const std::string& extraIni = "", bool start = true) {
    exe = dir.Path() / "pxserver";
    fs::copy_file(PX_SERVER_EXE, exe);
    // The stream is a temporary that closes at the end of this statement, so the settings are on
    // disk before the server process is started.
    std::ofstream(dir.Path() / "pxserver.ini") << "[PX_CONNECTION]\n" << extraIni;
    if (start) Start();
  }
  // May be called again after Stop(): proc is replaced and the ports are read anew. Since the
  // system picks them, a URL built before a restart may no longer be right.
  void Start() {
    proc = std::make_unique<ChildProcess>(
        std::vector<std::string>{exe.string(), "--any-port", "/svc"});
    // This line doubles as the sign that the server is ready. Waiting for it spares the tests a
    // sleep, and it is where the chosen ports are learnt from.
    running = proc->ReadLine(30000);
    const RunningPorts ports = PortsOfRunningLine(running);
    http = ports.http;
    https = ports.https;
  }
  // The exit status after SIGTERM.
  int Stop() {
    // Needs a started broker, since proc is dereferenced without a check. Waiting for the exit
    // also means that the log holds the shutdown lines when a test reads it afterwards.
    proc->Stop();
    return proc->Wait();
  }
  std::string Url(bool secure = false) const {
    return secure ? "https://localhost:" + std::to_string(https) + "/soap/OrvexPlexaWS"
                  : "http://127.0.0.1:" + std::to_string(http) + "/soap/OrvexPlexaWS";
  }
  // ca.cer is handed over for plain HTTP as well, which keeps one way of building clients. The
  // server writes that file on its first start.
  OrvexPlexaWSClient Client(bool secure = false) const {
    return OrvexPlexaWSClient(Url(secure), 20000, (dir.Path() / "ca.cer").string());
  }
  // Returns the first file the directory iterator yields, and that order is unspecified, so use it
  // where Logs holds a single file. An empty folder gives an empty string; an absent one makes the
  // iterator throw.
  std::string Log() const {
    for (const auto& e : fs::directory_iterator(dir.Path() / "Logs")) {
      return ReadFile(e.path());
    }
    return {};
  }

  // Declared before proc on purpose to keep: members are destroyed in reverse order, so the
  // process object goes first and the folder it works in goes after it.
  TempDir dir;
  fs::path exe;
  int http = 0, https = 0;
  std::unique_ptr<ChildProcess> proc;
  // The first line the server printed, kept so that a failed assertion can show it.
  std::string running;
};

using FeatureServer = SampleFeatureServer;

// pxclient's output and exit status.
struct ClientRun {
  std::string out;
  int status;
};
// Output is read to its end before the wait. The other way round, a child with much to print could
// block on a full pipe and never exit.
ClientRun Pxclient(std::vector<std::string> args) {
  args.insert(args.begin(), PX_CLIENT_EXE);
  ChildProcess p(args);
  ClientRun r;
  r.out = p.ReadAll(30000);
  r.status = p.Wait();
  return r;
}

// Builds a registration whose other texts follow from the arguments: instance "{ONE}" with type
// "{TYPE}" gets the request ID "reg-{ONE}" and the type name "Type {TYPE}". An empty url is
// allowed, and the tests use that both to register by WSDL and to provoke a refusal.
TFeatureServer Registration(C c, const std::string& instance, const std::string& type,
                            const std::string& url, std::initializer_list<std::string> names) {
  return test::EncodedRegistration({.compression = c,
                                    .id_request = "reg-" + instance,
                                    .instance = instance,
                                    .type_guid = type,
                                    .type_name = "Type " + type,
                                    .url = url,
                                    .structures = test::StructureList(names)});
}

// The structure name, the data and the FSGUID are encoded with the same compression that the
// record announces; the three have to agree or the broker cannot decode them. IDRequest travels as
// plain text. An empty fsguid leaves the choice of feature server to the structure name.
TClientRequest Request(C c, const std::string& structure, const std::string& data,
                       const std::string& fsguid = "") {
  TClientRequest r;
  r.Compression = c;
  r.IDRequest = "id-" + structure;
  r.StructureName = EncodePayload(structure, c);
  r.XMLDataPacket = EncodePayload(data, c);
  r.FSGUID = EncodePayload(fsguid, c);
  return r;
}

// Reads the result code out of an answer's packet. A nil answer, a packet that is not XML, or XML
// with a root other than RESULT gives -1, so an echoed "<x/>" cannot be mistaken for a code. The
// tests rely on 0 for success, 2 for a repeated registration, 3 when nothing serves the structure
// and 7 when the feature server failed.
int Code(const AnswerPtr& a) {
  pugi::xml_document doc;
  if (!a || !doc.load_string(DecodePayload(a->XMLDataPacket, a->Compression).c_str())) return -1;
  return doc.child("RESULT") ? doc.child("RESULT").attribute("code").as_int() : -1;
}

// Opens the database read-only, so looking for a file that is not there does not create it. A
// failed open returns an empty list, which then fails the caller's comparison.
std::vector<std::string> Tables(const fs::path& db) {
  sqlite3* h = nullptr;
  std::vector<std::string> names;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "select name from sqlite_master where type='table' order by name", -1,
                       &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
  }
  // Called after a failed open too: SQLite usually hands out a handle even then, and closing a
  // null one does nothing.
  sqlite3_close(h);
  return names;
}

// The folder starts with nothing but the executable and a settings file holding a section header,
// so whatever else is checked here was made by the server itself.
TEST(BrokerProgram, FirstStartInAnEmptyFolderSetsEverythingUp) {
  Broker b;
  ASSERT_NE(b.running.find("pxserver: running"), std::string::npos) << b.running;
  const std::string ini = ReadFile(b.dir.Path() / "pxserver.ini");
  // These keys were not in the file the test wrote; the server adds its defaults on the first
  // start.
  for (const char* key : {"i_guid=", "db_path=", "certificate_path=", "connect_timeout(s)=30",
                          "compression=c_Base64_ZLib"}) {
    EXPECT_NE(ini.find(key), std::string::npos) << key;
  }
  EXPECT_EQ(Tables(b.dir.Path() / "Orvex.pxdb"),
            (std::vector<std::string>{"FS_ADRESS", "FS_STRUCTURE", "FS_TYPE"}));
  for (const char* f : {"ca.cer", "test.cer", "test.key", "PX_SSL/serial.txt"}) {
    EXPECT_TRUE(fs::exists(b.dir.Path() / f)) << f;
  }
  struct stat st {};
  ASSERT_EQ(stat((b.dir.Path() / "test.key").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. The private key has to be
  // readable and writable by its owner and by nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(RunProgram({"openssl", "verify", "-CAfile", (b.dir.Path() / "ca.cer").string(),
                        (b.dir.Path() / "test.cer").string()}),
            0);
  // Both ports answer SOAP; HTTPS with a client that trusts ca.cer.
  for (bool secure : {false, true}) {
    auto list = b.Client(secure).GetStructuresList();
    ASSERT_TRUE(list);
    pugi::xml_document doc;
    const std::string xml = DecodePayload(list->XMLDataPacket, C::c_Base64_ZLib);
    ASSERT_TRUE(doc.load_string(xml.c_str())) << xml;
    // rfind with position 0 can match at the very start and nowhere else, so this is a starts-with
    // check.
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
    // A fresh registry lists one structure, the broker's own, because no feature server has
    // registered yet.
    auto names = doc.select_nodes("/Structures/Structure/@name");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_STREQ(names.first().attribute().value(), "PX_FEATURE_SERVERS_LIST");
  }
  // The broker is stopped before the log is read, since the last of the lines looked for below is
  // written during shutdown.
  EXPECT_EQ(b.Stop(), 0);
  const std::string raw = b.Log();
  ASSERT_GE(raw.size(), 2u);
  // FF FE is the byte order mark of UTF-16 little-endian. It appears once at the start, so it is
  // cut off before the rest is converted.
  EXPECT_EQ(raw.substr(0, 2), std::string("\xFF\xFE"));
  const std::string log = Utf16LeToUtf8(raw.substr(2));
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(R"(^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}> \[NOTE\] Start Application\r\n)")));
  // The port lines are built from the ports the server announced, which ties the log to what
  // really listens.
  for (std::string line :
       {"[NOTE] Успешно запущен WSDL сервис, порт " + std::to_string(b.http),
        "[NOTE] Успешно запущен WSDL сервис (SSL), порт " + std::to_string(b.https),
        std::string("[NOTE] Сервисы PX успешно запущены"),
        std::string("[NOTE] Получен запрос \"Get structures list\", ID {"),
        std::string("[NOTE] Остановлены все WSDL сервисы")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  const auto logName = fs::directory_iterator(b.dir.Path() / "Logs")->path().filename().string();
  EXPECT_TRUE(std::regex_match(
      logName, std::regex(R"(Log_PX_Service_\d\d\.\d\d\.\d{4}_\d\d-\d\d-\d\d\.01\.txt)")))
      << logName;
}

TEST(BrokerProgram, SecondServerOnTheSamePortsFailsAndTheFirstKeepsServing) {
  Broker first;
  ASSERT_NE(first.running.find("running"), std::string::npos);
  // Built unstarted, just for its folder and its copy of the executable; the settings are then
  // rewritten with the ports the first broker holds.
  Broker second("", false);
  fs::remove(second.dir.Path() / "pxserver.ini");
  std::ofstream(second.dir.Path() / "pxserver.ini")
      << "[PX_CONNECTION]\ndef_port=" << first.http << "\nSSL_port=" << first.https << "\n";
  // Started without --any-port, so the server takes the ports from the settings and runs into the
  // first broker's listeners.
  ChildProcess p({second.exe.string(), "/svc"});
  p.ReadAll(30000);
  EXPECT_NE(p.Wait(), 0);
  // Both listeners of the first broker are tried, since the clash concerned both ports.
  EXPECT_TRUE(first.Client().GetStructuresList());
  EXPECT_TRUE(first.Client(true).GetStructuresList());
}

TEST(BrokerProgram, FailedStartExitsNonZeroAndHoldsNothing) {
  // The database folder does not exist: the store cannot open, so nothing may listen.
  const int port = ClosedPort();
  Broker b("def_port=" + std::to_string(port) + "\ndb_path=/nonexistent/folder/reg.pxdb\n", false);
  ChildProcess p({b.exe.string(), "/svc"});
  p.ReadAll(30000);
  EXPECT_EQ(p.Wait(), 1);
  // This broker never went through Start(), so its http port is set by hand to make Url() point at
  // the configured one.
  b.http = port;
  // A transport error, as opposed to a SOAP answer with an error code, shows that nothing accepted
  // the connection.
  EXPECT_THROW(OrvexPlexaWSClient(b.Url(), 5000).GetStructuresList(), SoapTransportError);
  // The log is written even though the start failed, and it names the failure.
  const std::string log = Utf16LeToUtf8(b.Log());
  EXPECT_NE(log.find("[ERROR] Сервисы PX не удалось запустить"), std::string::npos);
}

TEST(BrokerProgram, RequestSizeLimitIsASetting) {
  Broker b("max_request_mb=1\n");
  ASSERT_NE(b.running.find("running"), std::string::npos);
  using namespace std::chrono_literals;
  const CallTimeouts t{5s, 5s, 5s};
  // 1100 * 1024 is 1,126,400 bytes, past 1 MB even before Base64 adds about a third. The smaller
  // request below has 614,400 bytes, which grow to about 820,000 and so still fit.
  auto big = Request(C::c_Base64, "S", std::string(1100 * 1024, 'x'));
  // The envelope is written and posted by hand because the test needs the bare HTTP status, 413,
  // and not a decoded answer.
  SoapMessageWriter w("SetClientRequest", kOrvexNamespace);
  w.AddRecord("Value", &big);
  SoapHttpClient client;
  const HttpReply refused = BlockingLoop().Run(client.Exchange(b.Url(), "POST", w.Finish(), "", t));
  EXPECT_EQ(refused.Status, 413);
  auto small = Request(C::c_Base64, "S", std::string(600 * 1024, 'x'));
  // Code 3 means that no feature server has the structure "S". To find that out the broker must
  // have accepted and decoded the request, so the size check let it through.
  EXPECT_EQ(Code(b.Client().SetClientRequest(small)), 3) << "under the limit it is served";
}

// SIGHUP in service mode, as `systemctl reload` sends it after a rotation tool moved the log
// away: the broker keeps serving, writes on in a new file of the old name, deletes log files
// past log_keep_files and takes full_log as the settings now say.
TEST(BrokerProgram, SighupReopensTheLogAndKeepsServing) {
  Broker b("[PX]\nlog_keep_files=2\n");
  ASSERT_NE(b.running.find("pxserver: running"), std::string::npos) << b.running;
  const fs::path logs = b.dir.Path() / "Logs";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(logs)) files.push_back(e.path());
  // One log file is expected at this point; the steps below take files[0] as the live log.
  ASSERT_EQ(files.size(), 1u);
  const fs::path log = files[0];
  // A rename does not disturb the open file: the server goes on writing to the renamed one until
  // the signal makes it open the old name again.
  fs::rename(log, log.string() + ".rotated");
  for (const char* old :
       {"Log_PX_Service_01.01.2020_10-00-00.01.txt", "Log_PX_Service_02.01.2020_10-00-00.01.txt"}) {
    std::ofstream(logs / old) << "old";
    // The two old logs are dated 48 hours back, so they are clearly older than the live one when
    // the broker decides what to delete.
    fs::last_write_time(logs / old, fs::file_time_type::clock::now() - std::chrono::hours(48));
  }
  std::string ini = ReadFile(b.dir.Path() / "pxserver.ini");
  // 16 is the length of "log_keep_files=2", so exactly that text is replaced and full_log=1 lands
  // on the next line, in the same section. The file is read back first to keep what the server has
  // added to it.
  ini.replace(ini.find("log_keep_files=2"), 16, "log_keep_files=2\nfull_log=1");
  std::ofstream(b.dir.Path() / "pxserver.ini", std::ios::trunc) << ini;

  ASSERT_TRUE(b.proc->Signal(SIGHUP));
  // The signal is handled at some later moment, so the test polls. Existence is checked first
  // because the file is absent between the rename and the reopening.
  EXPECT_TRUE(WaitUntil([&] {
    return fs::exists(log) &&
           Utf16LeToUtf8(ReadFile(log)).find("SIGHUP: log reopened, full_log=1") !=
               std::string::npos;
  }));
  EXPECT_TRUE(b.Client().GetStructuresList()) << "still serving";
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(logs)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // With log_keep_files=2 the new log and the later of the two old ones remain, and the one of
  // 01.01.2020 is gone. The renamed file stays as well and does not use up one of the two places.
  EXPECT_EQ(left, (std::vector<std::string>{"Log_PX_Service_02.01.2020_10-00-00.01.txt",
                                            log.filename().string(),
                                            log.filename().string() + ".rotated"}));
  // The new full_log is in force: a request is logged in full.
  b.Client().SetClientRequest(Request(C::c_Base64, "nothing-serves-this", "<x/>"));
  EXPECT_TRUE(WaitUntil(
      [&] { return Utf16LeToUtf8(ReadFile(log)).find("Client Request:") != std::string::npos; }));
  EXPECT_EQ(b.Stop(), 0);
}

TEST(BrokerProgram, CommandLine) {
  TempDir units;
  const fs::path recorder = units.Path() / "systemctl";
  // A small script takes the place of systemctl and appends its arguments to "calls", so the test
  // can see what would be run without touching the machine's services.
  std::ofstream(recorder) << "#!/bin/sh\necho \"$@\" >> '" << (units.Path() / "calls").string()
                          << "'\n";
  fs::permissions(recorder, fs::perms::owner_all);
  // Child processes inherit these two variables, which is how the installer learns of the folder
  // and the script. They are cleared at the end so that later tests do not see them.
  setenv("PX_SYSTEMD_UNIT_DIR", units.Path().c_str(), 1);
  setenv("PX_SYSTEMCTL", recorder.c_str(), 1);
  Broker b("", false);
  // The second name shows that the unit is called after the executable: pxserver2 gives
  // pxserver2.service.
  const fs::path copy = b.dir.Path() / "pxserver2";
  fs::copy_file(b.exe, copy);

  // Anything but the slash forms opens the desktop window, which cannot open without a
  // display: the program says so and exits 2 (the window itself is tested offscreen).
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("QT_QPA_PLATFORM");
  ChildProcess noArg({copy.string()});
  noArg.ReadAll();
  EXPECT_EQ(noArg.Wait(), 2) << "the window needs a display";
  ChildProcess dash({copy.string(), "-install"});
  dash.ReadAll();
  EXPECT_EQ(dash.Wait(), 2) << "only the slash forms select the service";

  // Two rounds show that installing works again after an uninstall. The odd capitals of /UnInstall
  // show that the case of the switch does not matter.
  for (int round = 0; round < 2; ++round) {
    ChildProcess install({copy.string(), "/install"});
    install.ReadAll();
    ASSERT_EQ(install.Wait(), 0);
    const std::string unit = ReadFile(units.Path() / "pxserver2.service");
    EXPECT_NE(unit.find("Description=Orvex Plexa Server\n"), std::string::npos);
    EXPECT_NE(unit.find("ExecStart=\"" + copy.string() + "\" /svc\n"), std::string::npos) << unit;
    ChildProcess uninstall({copy.string(), "/UnInstall"});
    uninstall.ReadAll();
    ASSERT_EQ(uninstall.Wait(), 0);
    EXPECT_FALSE(fs::exists(units.Path() / "pxserver2.service"));
  }
  // Installed with a home folder and a settings file of their own: the unit runs with both.
  TempDir home;
  // One option stands before /install and one after it, and one is written with a space and the
  // other with "=", so both places and both spellings are covered.
  ChildProcess with_home(
      {copy.string(), "--home", home.Path().string(), "/install", "--config=/etc/px.ini"});
  with_home.ReadAll();
  ASSERT_EQ(with_home.Wait(), 0);
  const std::string unit = ReadFile(units.Path() / "pxserver2.service");
  // The unit holds the home folder with a slash added at its end, and both paths are quoted so
  // that spaces in them would survive.
  EXPECT_NE(unit.find("ExecStart=\"" + copy.string() + "\" /svc --home \"" + home.Path().string() +
                      "/\" --config \"/etc/px.ini\"\n"),
            std::string::npos)
      << unit;
  ChildProcess remove_again({copy.string(), "/uninstall"});
  remove_again.ReadAll();
  ASSERT_EQ(remove_again.Wait(), 0);

  const std::string script = ReadFile(b.dir.Path() / "Delete_Service_pxserver2.sh");
  // Each installation appends to this script and uninstalling leaves it alone: two rounds and the
  // one with a home folder make three installations of two lines, hence 6.
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 6) << "two lines per installation";
  EXPECT_NE(script.find("systemctl disable --now 'pxserver2.service'"), std::string::npos);
  const std::string calls = ReadFile(units.Path() / "calls");
  EXPECT_NE(calls.find("enable pxserver2.service"), std::string::npos) << calls;
  EXPECT_NE(calls.find("disable --now pxserver2.service"), std::string::npos) << calls;
  unsetenv("PX_SYSTEMD_UNIT_DIR");
  unsetenv("PX_SYSTEMCTL");
}

// One broker with two feature servers for the operation tests.
class BrokerFlow : public ::testing::Test {
 protected:
  // Runs once for the suite, so what a test registers is still there for the next one. Each test
  // therefore uses instance and structure names of its own.
  static void SetUpTestSuite() {
    broker = new Broker("[PX]\nfull_log=1\n");
    one = new FeatureServer("echo");
    two = new FeatureServer("echo");
  }
  static void TearDownTestSuite() {
    // The feature servers go before the broker. No request is running by then, so the broker does
    // not notice them leave.
    delete one;
    delete two;
    delete broker;
  }
  static Broker* broker;
  static FeatureServer *one, *two;
};
Broker* BrokerFlow::broker = nullptr;
FeatureServer* BrokerFlow::one = nullptr;
FeatureServer* BrokerFlow::two = nullptr;

TEST_F(BrokerFlow, RegistrationListingAndRouting) {
  // The whole round runs over HTTP and again over HTTPS against the same registry. The suffix "s"
  // keeps the second set apart, {ONEs} beside {ONE}; without it the second round would get code 2
  // for a repeated registration.
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "https" : "http");
    auto client = broker->Client(secure);
    const std::string sfx = secure ? "s" : "";
    EXPECT_EQ(
        Code(client.SetFSAvailableStructures(Registration(
            C::c_Base64_LZ, "{ONE" + sfx + "}", "{TYPE}", one->Url(), {"b" + sfx, "A" + sfx}))),
        0);
    // The second registers by WSDL address, service and port.
    auto byWsdl = Registration(C::c_Base64_ZLib, "{TWO" + sfx + "}", "{TYPE2}", "",
                               {"a" + sfx, "Путь" + sfx});
    // The WSDL address, service and port are encoded with the compression the registration already
    // carries, like its other encoded fields.
    byWsdl.WSDL = EncodePayload(two->Wsdl(), C::c_Base64_ZLib);
    byWsdl.Service = EncodePayload("IStructuresInfoservice", C::c_Base64_ZLib);
    byWsdl.Port = EncodePayload("IStructuresInfoPort", C::c_Base64_ZLib);
    EXPECT_EQ(Code(client.SetFSAvailableStructures(byWsdl)), 0);
    EXPECT_EQ(Code(client.SetFSAvailableStructures(byWsdl)), 2);
    auto noUrl = Registration(C::c_Base64, "{X}", "{T}", "", {"x"});
    // Neither a URL nor a WSDL address is given, so there is nothing to call and the answer is 5.
    EXPECT_EQ(Code(client.SetFSAvailableStructures(noUrl)), 5);
    auto badList = Registration(C::c_Base64, "{Y}", "{T}", "http://h/", {});
    // The list is replaced after encoding by text that decodes well but is not well-formed XML,
    // which gives 8.
    badList.StructureNames = EncodePayload("<unclosed", C::c_Base64);
    EXPECT_EQ(Code(client.SetFSAvailableStructures(badList)), 8);

    for (C c : {C::c_Base64, C::c_Base64_LZ, C::c_Base64_ZLib}) {
      SCOPED_TRACE(std::string(EnumName(c)));
      const std::string data = "<data enc=\"" + std::string(EnumName(c)) + "\">текст</data>";
      auto a = client.SetClientRequest(Request(c, "A" + sfx, data));
      ASSERT_TRUE(a);
      // Both feature servers run in echo mode, so the right answer is the data that was sent. The
      // Cyrillic text in it shows that the encoding survives the trip in both directions.
      EXPECT_EQ(DecodePayload(a->XMLDataPacket, a->Compression), data);
      EXPECT_NE(DecodePayload(a->PXInfo, c).find("<PX_INFO>"), std::string::npos);
      // "+" binds tighter than "==", so the condition asks whether sfx is empty: "a" is requested
      // in the HTTP round and "as" in the HTTPS one.
      auto viaWsdl = client.SetClientRequest(Request(c, "A" + sfx == "A" ? "a" : "as", data));
      EXPECT_EQ(DecodePayload(viaWsdl->XMLDataPacket, viaWsdl->Compression), data);
    }
    // "Путь" was registered and "путь" is asked for. The request must not reach the echo server,
    // so its data must not come back.
    EXPECT_EQ(
        DecodePayload(
            client.SetClientRequest(Request(C::c_Base64, "путь" + sfx, "<x/>"))->XMLDataPacket,
            C::c_Base64)
            .find("<x/>"),
        std::string::npos)
        << "Cyrillic letters are not folded";
    // No feature server offers "nope"; the request arrives because the FSGUID names the instance
    // directly.
    EXPECT_EQ(DecodePayload(
                  client.SetClientRequest(Request(C::c_Base64, "nope", "<x/>", "{TWO" + sfx + "}"))
                      ->XMLDataPacket,
                  C::c_Base64),
              "<x/>")
        << "by FSGUID";
  }
  auto list = broker->Client().GetStructuresList();
  const std::string xml = DecodePayload(list->XMLDataPacket, list->Compression);
  // The list is ordered by character code: capitals come before small letters, so "As" stands
  // ahead of "a", and a shorter name ahead of a longer one that begins with it.
  const std::vector<std::string> order{"A", "As", "PX_FEATURE_SERVERS_LIST", "a", "as", "b", "bs"};
  size_t at = 0;
  for (const auto& name : order) {
    // The closing quote is part of the search, so looking for "a" does not stop at "as". Other
    // structures may stand in between, since just the relative order is checked.
    const size_t p = xml.find("name=\"" + name + "\"");
    ASSERT_NE(p, std::string::npos) << name;
    EXPECT_GE(p, at) << name << " out of order in " << xml;
    at = p;
  }
}

// A document/literal feature server of gSOAP's, registered by its WSDL, is called literal;
// registered by its URL it is called RPC/encoded as always, which it refuses.
TEST_F(BrokerFlow, ALiteralFeatureServerIsCalledAsItsWsdlDeclares) {
  if (!LiteralFeatureServer::Available()) GTEST_SKIP() << "gSOAP was not installed";
  auto client = broker->Client();
  ExpectLiteralCalls(client, true);
}

TEST_F(BrokerFlow, SelfStructureOverHttps) {
  // No feature server registers this structure; the broker answers it from its own registry, and
  // the request needs no data.
  auto a = broker->Client(true).SetClientRequest(
      Request(C::c_Base64_ZLib, "PX_FEATURE_SERVERS_LIST", ""));
  const std::string xml = DecodePayload(a->XMLDataPacket, C::c_Base64_ZLib);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(xml.c_str())) << xml;
  EXPECT_TRUE(doc.select_node("/PACKET/FS_INFO/TABLE[@name='PX_FEATURE_SERVERS_LIST']"));
  EXPECT_TRUE(doc.select_node(
      "/PACKET/DATAOUT/DATASET[@name='STRUCTURES']/DATAPACKET[@version='2.0']/METADATA"));
}

TEST_F(BrokerFlow, FailingFeatureServersLeaveTheRegistry) {
  auto client = broker->Client();
  FeatureServer empty("empty"), fault("fault");
  FeatureServer gone("echo");
  // The URL is taken while the server object is intact; after the reset below it leads to a port
  // where nothing answers.
  const std::string goneUrl = gone.Url();
  gone.proc.reset();  // down
  ASSERT_EQ(Code(client.SetFSAvailableStructures(
                Registration(C::c_Base64, "{EMPTY}", "{TE}", empty.Url(), {"E"}))),
            0);
  ASSERT_EQ(Code(client.SetFSAvailableStructures(
                Registration(C::c_Base64, "{FAULT}", "{TF}", fault.Url(), {"F"}))),
            0);
  // Registering by URL succeeds although the server is down, so the failure shows up with the
  // first request.
  ASSERT_EQ(Code(client.SetFSAvailableStructures(
                Registration(C::c_Base64, "{GONE}", "{TG}", goneUrl, {"G"}))),
            0);
  // An empty answer counts as a failed call, code 7, but does not cost the feature server its
  // registration, so the second request gets 7 again and not 3.
  EXPECT_EQ(Code(client.SetClientRequest(Request(C::c_Base64, "E", "<x/>"))), 7);
  EXPECT_EQ(Code(client.SetClientRequest(Request(C::c_Base64, "E", "<x/>"))), 7)
      << "stays registered";
  // A SOAP fault and a refused connection are treated alike: the first request gets 7 and removes
  // the feature server, so the second finds nobody and gets 3.
  for (const char* s : {"F", "G"}) {
    EXPECT_EQ(Code(client.SetClientRequest(Request(C::c_Base64, s, "<x/>"))), 7) << s;
    EXPECT_EQ(Code(client.SetClientRequest(Request(C::c_Base64, s, "<x/>"))), 3) << s;
  }
  EXPECT_EQ(Code(client.RemoveFS("{EMPTY}")), 0);
  EXPECT_EQ(Code(client.SetClientRequest(Request(C::c_Base64, "E", "<x/>"))), 3);
}

TEST_F(BrokerFlow, ManyClientsAtOnce) {
  auto reg = broker->Client();
  ASSERT_EQ(Code(reg.SetFSAvailableStructures(
                Registration(C::c_Base64, "{M1}", "{TM}", one->Url(), {"M1", "M3"}))),
            0);
  ASSERT_EQ(Code(reg.SetFSAvailableStructures(
                Registration(C::c_Base64, "{M2}", "{TM}", two->Url(), {"M2"}))),
            0);
  std::vector<std::future<bool>> results;
  // std::launch::async gives each request a thread of its own; without it the library could put
  // the calls off until get() and run them one after another.
  for (int i = 0; i < 200; ++i) {
    results.push_back(std::async(std::launch::async, [i] {
      // The compression, the structure and the transport follow from i. For i = 7 the compression
      // is number 1, the structure is M2 and, as 7 is odd, the request goes over HTTPS.
      const C c = static_cast<C>(i % 3);
      const std::string structure = "M" + std::to_string(i % 3 + 1);
      // The number makes each request unique, so an answer delivered to the wrong client would not
      // match.
      const std::string data = "<req n=\"" + std::to_string(i) + "\"/>";
      auto a = broker->Client(i % 2 == 1).SetClientRequest(Request(c, structure, data));
      return a && DecodePayload(a->XMLDataPacket, a->Compression) == data;
    }));
  }
  int ok = 0;
  // get() waits for its request and throws again whatever was thrown in the thread, so the count
  // is complete once the loop ends.
  for (auto& r : results) ok += r.get() ? 1 : 0;
  EXPECT_EQ(ok, 200);
  auto list = broker->Client().GetStructuresList();
  const std::string xml = DecodePayload(list->XMLDataPacket, list->Compression);
  for (const char* s : {"M1", "M2", "M3"})
    EXPECT_NE(xml.find(std::string("\"") + s + "\""), std::string::npos);
}

// A feature server that serves one connection at a time (Perl's SOAP::Lite daemon) and a
// burst of clients at once, half over HTTPS: every client gets the feature server's answer
// and the feature server stays registered.
TEST_F(BrokerFlow, ABurstAgainstASingleConnectionFeatureServerIsAllAnswered) {
  if (!fs::exists("/usr/bin/perl")) GTEST_SKIP() << "perl is not installed";
  ChildProcess perl({"/usr/bin/perl", std::string(PX_PEER_DIR) + "/peer_single_fs.pl"});
  // The Perl server picks its port and prints it; reading it also makes sure that the server
  // listens before it is registered.
  const int port = perl.ReadListeningPort();
  ASSERT_GT(port, 0) << "the Perl feature server did not start";
  ASSERT_EQ(Code(broker->Client().SetFSAvailableStructures(Registration(
                C::c_Base64, "{PERL}", "{TP}",
                "http://127.0.0.1:" + std::to_string(port) + "/soap/IStructuresInfo", {"P"}))),
            0);
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < 20; ++i) {
    results.push_back(std::async(std::launch::async, [i] {
      TClientRequest r = Request(C::c_Base64, "P", "<n>" + std::to_string(i) + "</n>");
      // The default ID would be the same for all 20 requests. With one per request the answer
      // shows whether it reached the client that asked.
      r.IDRequest = "burst-" + std::to_string(i);
      const auto a = broker->Client(i % 2 == 1).SetClientRequest(r);
      // The Perl server answers with the packet it got behind "perl:".
      return a ? a->IDRequest + " " + a->XMLDataPacket.substr(0, 5) : std::string("nil");
    }));
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(results[i].get(), "burst-" + std::to_string(i) + " perl:");
  auto list = broker->Client().GetStructuresList();
  EXPECT_NE(DecodePayload(list->XMLDataPacket, list->Compression).find("name=\"P\""),
            std::string::npos)
      << "evicted";
}

TEST_F(BrokerFlow, CommandLineClient) {
  // Puts the broker's HTTP address in front of the arguments. The calls that need another address
  // use Pxclient directly.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--url", "http://127.0.0.1:" + std::to_string(broker->http)});
    return Pxclient(args);
  };
  auto reg = run({"--encoding", "c_Base64_LZ", "register", "--instance", "{CLI}", "--type",
                  "{TCLI}", "--fs-url", one->Url(), "--structure", "Cli"});
  EXPECT_EQ(reg.status, 0) << reg.out;
  EXPECT_NE(reg.out.find("code=\"0\""), std::string::npos) << reg.out;
  // The same instance is registered again, so the broker answers with a code other than 0.
  // pxclient turns that into exit status 1, while 2 stands for a command it does not know and 3
  // for a server it cannot reach.
  auto again = run({"register", "--instance", "{CLI}", "--type", "{TCLI}", "--fs-url", one->Url(),
                    "--structure", "Cli"});
  EXPECT_EQ(again.status, 1) << "a RESULT other than 0";
  // "CLI" is asked for although "Cli" was registered: Latin letters match whatever their case.
  auto req =
      Pxclient({"--url", "https://localhost:" + std::to_string(broker->https), "--cacert",
                (broker->dir.Path() / "ca.cer").string(), "request", "CLI", "--data", "<hi/>"});
  EXPECT_EQ(req.status, 0);
  EXPECT_EQ(req.out, "<hi/>\n");
  auto certs = run({"certs"});
  // The CA certificate is printed first and the server's own after it, with nothing in between.
  EXPECT_EQ(certs.out,
            ReadFile(broker->dir.Path() / "ca.cer") + ReadFile(broker->dir.Path() / "test.cer"));
  EXPECT_EQ(run({"bogus"}).status, 2);
  EXPECT_EQ(Pxclient({"--url", "http://127.0.0.1:" + std::to_string(ClosedPort()), "list"}).status,
            3);
}

// The tools and the broker over IPv6: pxclient to [::1], and feature servers listening on
// [::1] registered by URL and by WSDL address, called over [::1].
TEST_F(BrokerFlow, ToolsAndFeatureServersOverIpv6) {
  if (const std::string why = Ipv6LoopbackMissing(); !why.empty()) {
    GTEST_SKIP() << "IPv6 is not tested on this machine: " << why;
  }
  FeatureServer v6("echo", "", "[::1]");
  ASSERT_GT(v6.port, 0);
  const std::string plain = "http://[::1]:" + std::to_string(broker->http);
  const std::string secure = "https://[::1]:" + std::to_string(broker->https);
  auto reg = Pxclient({"--url", plain, "register", "--instance", "{V6URL}", "--type", "{TV6}",
                       "--fs-url", v6.Url(), "--structure", "V6Url"});
  EXPECT_EQ(reg.status, 0) << reg.out;
  reg = Pxclient({"--url", plain, "register", "--instance", "{V6WSDL}", "--type", "{TV6}", "--wsdl",
                  v6.Wsdl(), "--service", "IStructuresInfoservice", "--port", "IStructuresInfoPort",
                  "--structure", "V6Wsdl"});
  EXPECT_EQ(reg.status, 0) << reg.out;
  const std::string ca = (broker->dir.Path() / "ca.cer").string();
  // Two addresses and two ways of registering give four requests, and each crosses IPv6 twice,
  // from pxclient to the broker and from the broker to the feature server.
  for (const std::string& url : {plain, secure}) {
    for (const char* structure : {"V6Url", "V6Wsdl"}) {
      SCOPED_TRACE(url + " " + structure);
      const auto answer =
          Pxclient({"--url", url, "--cacert", ca, "request", structure, "--data", "<six/>"});
      EXPECT_EQ(answer.status, 0) << answer.out;
      EXPECT_EQ(answer.out, "<six/>\n");
    }
  }
}

TEST_F(BrokerFlow, GetCertificateWithAMissingFile) {
  const fs::path cert = broker->dir.Path() / "test.cer";
  const std::string saved = ReadFile(cert);
  fs::remove(cert);
  // The starting values show which of the two the call filled in: root is replaced by the CA
  // certificate, while file keeps its "f".
  std::string root = "r", file = "f";
  const int rc = broker->Client().GetCertificate(root, file);
  // Put back before the checks, because the broker is shared and the pxclient test compares its
  // output with this file.
  std::ofstream(cert, std::ios::binary) << saved;
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(root, ReadFile(broker->dir.Path() / "ca.cer"));
  EXPECT_EQ(file, "f");
}

// Payloads of every size through the HTTPS listener, forwarded to a feature server that is
// itself reached over HTTPS, with curl as the client.
class BrokerOverTls : public ::testing::TestWithParam<PayloadSize> {
 protected:
  // GoogleTest counts the TEST_P tests as the suite Sizes/BrokerOverTls and the TEST_F tests as
  // BrokerOverTls, so this pair of functions runs once for each and the static pointers are set
  // anew.
  static void SetUpTestSuite() {
    broker = new Broker("", false);
    // Appended while the file holds nothing but the [PX_CONNECTION] header, so the key falls into
    // that section. ca.cer need not exist yet.
    std::ofstream(broker->dir.Path() / "pxserver.ini", std::ios::app)
        << "fs_ca_file=" << (broker->dir.Path() / "ca.cer").string() << "\n";
    // The first start makes the certificates; the second trusts their CA for feature servers.
    broker->Start();
    broker->Stop();
    broker->Start();
    const std::string dir = broker->dir.Path().string();
    // The feature server borrows the broker's own certificate and key, so it can start no earlier
    // than the broker's first start. The broker trusts it because ca.cer signed that certificate.
    feature_server = new ChildProcess({PX_SAMPLE_FS, "--port", "0", "--mode", "echo", "--cert",
                                       dir + "/test.cer", "--key", dir + "/test.key"});
    const int port = feature_server->ReadListeningPort();
    ASSERT_GT(port, 0);
    ASSERT_EQ(
        Code(broker->Client().SetFSAvailableStructures(Registration(
            C::c_Base64, "{TLS}", "{TTLS}",
            "https://localhost:" + std::to_string(port) + "/soap/IStructuresInfo", {"Large"}))),
        0);
  }
  static void TearDownTestSuite() {
    delete feature_server;
    delete broker;
  }
  static std::string Ca() { return (broker->dir.Path() / "ca.cer").string(); }
  // Evaluated at each call, after the second start, so it has the port now in use.
  static std::string Base() { return "https://localhost:" + std::to_string(broker->https); }

  static Broker* broker;
  static ChildProcess* feature_server;
};
Broker* BrokerOverTls::broker = nullptr;
ChildProcess* BrokerOverTls::feature_server = nullptr;

TEST_P(BrokerOverTls, RequestAndAnswerArriveWholeTwiceOnOneConnection) {
  const std::string data = PayloadPattern(GetParam().bytes);
  const CurlExchanges run =
      PostClientRequests(Base() + "/soap/OrvexPlexaWS", Ca(), "Large", data, 2);
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(run.http_status, (std::vector<int>{200, 200}));
  // One new connection for the first request and none for the second: the broker has to keep the
  // connection open after a complete answer of this size.
  EXPECT_EQ(run.new_connections, (std::vector<int>{1, 0})) << "the second reuses the first's";
  ASSERT_EQ(run.data_back.size(), 2u);
  for (const std::string& back : run.data_back) {
    EXPECT_EQ(back.size(), data.size());
    // Compared inside EXPECT_TRUE so that a failure does not print two payloads of possibly huge
    // size; the size check above tells whether bytes were lost or changed.
    EXPECT_TRUE(back == data);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, BrokerOverTls, ::testing::ValuesIn(TlsPayloadSizes()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BrokerOverTls, SlowReaderGetsTheWholeAnswer) {
  // 2 << 20 is 2,097,152 bytes. A plain TEST_F has no parameter, so the size is fixed here and
  // GetParam() must not be called.
  const std::string data = PayloadPattern(std::size_t{2} << 20);
  const CurlExchanges run =
      PostClientRequests(Base() + "/soap/OrvexPlexaWS", Ca(), "Large", data, 1, "1500k");
  EXPECT_EQ(run.status, 0) << run.errors;
  ASSERT_EQ(run.data_back.size(), 1u);
  EXPECT_TRUE(run.data_back[0] == data);
}

TEST_F(BrokerOverTls, PagesAndDocumentsArriveWhole) {
  for (const char* path : {"/wsdl/OrvexPlexaWS", "/wsdl/IStructuresInfo/literal", "/", "/?info",
                           "/metrics", "/healthz"}) {
    const auto [status, body] = CurlGet(Base() + path, Ca());
    // This is curl's exit status, where 0 means that the transfer ended properly; a body cut short
    // of its announced length would give another value.
    EXPECT_EQ(status, 0) << path;
    EXPECT_FALSE(body.empty()) << path;
  }
}

}  // namespace
}  // namespace px::test
