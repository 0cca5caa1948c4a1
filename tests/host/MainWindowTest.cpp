// pxserver's main window under the offscreen platform: opened on an INI file of its own,
// clicked and typed into as an operator would, with SOAP calls from outside over loopback.
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/ServerSocket.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <stdexcept>

#include "BrokerTestSupport.h"
#include "MessageBoxAnswerer.h"
#include "codec/Utf16.h"
#include "host/MainWindow.h"

namespace px::test {
namespace {

namespace fs = std::filesystem;
using C = TCompression;

constexpr int kPatienceMs = 15000;  // an upper bound for anything the window does

class MainWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Poco::Net::initializeSSL(); }

  void TearDown() override { window.reset(); }

  // Opens the window on an INI file naming these ports, the pre-made certificates and a
  // registry in the test's folder, plus the given lines of each section.
  void Open(const std::string& px_lines = "", const std::string& connection_lines = "") {
    CopyCertificates(dir.Path() / "certs");
    const std::string ini =
        WriteIni(dir.Path(), "[PX]\ncertificate_path=" + (dir.Path() / "certs").string() + "\n" +
                                 px_lines + "[PX_CONNECTION]\ndef_port=" + std::to_string(http) +
                                 "\nSSL_port=" + std::to_string(https) + "\ndb_path=" +
                                 (dir.Path() / "reg.pxdb").string() + "\n" + connection_lines);
    window = std::make_unique<MainWindow>(MainWindowFiles{ini, (dir.Path() / "Logs").string()});
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }

  template <typename Widget>
  Widget& Find(const char* name) {
    auto* widget = window->findChild<Widget*>(QString::fromLatin1(name));
    if (!widget) throw std::runtime_error(std::string("no control ") + name);
    return *widget;
  }
  QPushButton& Button(const char* name) { return Find<QPushButton>(name); }
  QLineEdit& Box(const char* name) { return Find<QLineEdit>(name); }
  QPlainTextEdit& Memo() { return Find<QPlainTextEdit>("LogMem"); }
  // What the window's log holds so far (UTF-8).
  std::string LogText() {
    LogFile* file = window->GetLog().File();
    return file ? file->ReadAll() : std::string();
  }

  void Click(const char* button) { QTest::mouseClick(&Button(button), Qt::LeftButton); }
  // Selects what the box holds and types over it.
  void TypeInto(const char* name, const QString& text) {
    QLineEdit& box = Box(name);
    box.setFocus();
    QTest::keyClick(&box, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(&box, text);
  }
  // The texts of one column of a grid, by its title.
  QStringList Column(const char* grid, const QString& field) {
    QAbstractItemModel* model = Find<QTableView>(grid).model();
    for (int c = 0; c < model->columnCount(); ++c) {
      if (model->headerData(c, Qt::Horizontal).toString() != field) continue;
      QStringList values;
      for (int r = 0; r < model->rowCount(); ++r) {
        values << model->data(model->index(r, c)).toString();
      }
      return values;
    }
    return {};
  }
  int Rows(const char* grid) { return Find<QTableView>(grid).model()->rowCount(); }
  bool WaitUntil(const std::function<bool()>& condition) {
    return QTest::qWaitFor(condition, kPatienceMs);
  }

  OrvexPlexaWSClient Client(int port, bool secure = false) {
    return OrvexPlexaWSClient((secure ? "https://localhost:" : "http://127.0.0.1:") +
                                  std::to_string(port) + "/soap/OrvexPlexaWS",
                              5000, (SharedCertificates() / "ca.cer").string());
  }
  // True when the listener on that port answered the structures list.
  bool Answers(int port, bool secure = false) {
    try {
      auto answer = Client(port, secure).GetStructuresList();
      return answer &&
             Decoded(answer->XMLDataPacket, answer->Compression).find("PX_FEATURE_SERVERS_LIST") !=
                 std::string::npos;
    } catch (const std::exception&) {
      return false;
    }
  }
  // The broker's own structure through SetClientRequest, with an ID of the caller's.
  void AskForOwnStructure(int port, const std::string& id) {
    TClientRequest request = Request(C::c_Base64, "PX_FEATURE_SERVERS_LIST");
    request.IDRequest = id;
    auto answer = Client(port).SetClientRequest(request);
    ASSERT_TRUE(answer);
    ASSERT_NE(Decoded(answer->XMLDataPacket, answer->Compression).find("DATAPACKET"),
              std::string::npos);
  }

  void SaveShot(const std::string& name) {
    QCoreApplication::processEvents();  // the memo's pending refresh
    fs::create_directories(PX_WINDOW_SHOTS);
    EXPECT_TRUE(window->grab().save(
        QString::fromStdString((fs::path(PX_WINDOW_SHOTS) / (name + ".png")).string())));
  }

  TempDir dir;
  int http = ClosedPort();
  int https = ClosedPort();
  std::unique_ptr<MainWindow> window;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(MainWindowTest, OpensOnItsIniFileWithThePortsInTheBoxesAndTheListenersAnswering) {
  Open();
  EXPECT_EQ(window->windowTitle(), "Orvex Plexa Server");
  EXPECT_EQ(Box("EditPort").text(), QString::number(http));
  EXPECT_EQ(Box("EditSSLPort").text(), QString::number(https));
  EXPECT_TRUE(Answers(http));
  EXPECT_TRUE(Answers(https, true));

  // The plain listener runs: only Stop is offered, the ports cannot be changed.
  EXPECT_FALSE(Button("ButtonStart").isEnabled());
  EXPECT_TRUE(Button("ButtonStop").isEnabled());
  EXPECT_FALSE(Box("EditPort").isEnabled());
  EXPECT_FALSE(Box("EditSSLPort").isEnabled());

  EXPECT_EQ(Find<QComboBox>("cbCompression").currentText(), "c_Base64_ZLib");
  EXPECT_FALSE(Find<QCheckBox>("FullLog").isChecked());
  auto& pages = Find<QTabWidget>("Pages");
  ASSERT_EQ(pages.count(), 3);
  EXPECT_EQ(pages.tabText(0), "Структуры");
  EXPECT_EQ(pages.tabText(1), "Адреса");
  EXPECT_EQ(pages.tabText(2), "Типы");
  EXPECT_EQ(pages.currentIndex(), 0);
  // The broker's own structure is in the registry from the start.
  EXPECT_TRUE(Column("StructuresGrid", "NAME").contains("PX_FEATURE_SERVERS_LIST"));

  EXPECT_TRUE(WaitUntil([&] {
    return Memo().toPlainText().contains("Сервисы PX успешно запущены");
  })) << Memo().toPlainText().toStdString();
  SaveShot("pxserver-window");
}

TEST_F(MainWindowTest, SettingsFromTheIniFileShowInTheBoxes) {
  Open("full_log=1\n", "compression=c_Base64_LZ\n");
  EXPECT_TRUE(Find<QCheckBox>("FullLog").isChecked());
  EXPECT_EQ(Find<QComboBox>("cbCompression").currentText(), "c_Base64_LZ");
  // The answers without a request to take their encoding from follow the list.
  auto answer = Client(http).GetStructuresList();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Compression, C::c_Base64_LZ);
}

TEST_F(MainWindowTest, UnreadableSettingsOpenTheWindowWithItsFirstPortsAndNothingStarted) {
  // A folder where the INI file should be: it can be neither read nor written.
  const fs::path not_a_file = dir.Path() / "pxserver.ini";
  fs::create_directories(not_a_file);
  window = std::make_unique<MainWindow>(
      MainWindowFiles{not_a_file.string(), (dir.Path() / "Logs").string()});
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  EXPECT_EQ(Box("EditPort").text(), "8081");
  EXPECT_EQ(Box("EditSSLPort").text(), "8082");
  EXPECT_EQ(Rows("StructuresGrid"), 0);
  EXPECT_FALSE(Answers(8081));
  // No listener exists, so nothing is switched off.
  for (const char* name : {"ButtonStart", "ButtonStop"}) EXPECT_TRUE(Button(name).isEnabled());
  EXPECT_TRUE(Box("EditPort").isEnabled());
  EXPECT_NE(LogText().find("> Action: Read_Ini"), std::string::npos) << LogText();
}

// The window shows why a start failed as the service prints it: under the buttons, in red.
TEST_F(MainWindowTest, ABadValueAndATakenPortAreShownWithTheirCauses) {
  Open("", "compression=c_Bogus\n");
  const QLabel& problems = Find<QLabel>("StartProblems");
  EXPECT_TRUE(problems.isVisible());
  EXPECT_TRUE(problems.text().endsWith(
      "pxserver.ini: [PX_CONNECTION] compression=c_Bogus: expected one of c_Base64, "
      "c_Base64_LZ or c_Base64_ZLib"))
      << problems.text().toStdString();
  EXPECT_FALSE(Answers(http));
  window.reset();

  // A port another program holds: the plain listener does not start, the TLS one does.
  Poco::Net::ServerSocket busy(Poco::Net::SocketAddress("0.0.0.0", 0));
  http = busy.address().port();
  Open();
  const QLabel& taken = Find<QLabel>("StartProblems");
  EXPECT_TRUE(taken.isVisible());
  EXPECT_EQ(taken.text().toStdString(), "http listener: cannot listen on port " +
                                            std::to_string(http) +
                                            " (bind): Address already in use");
  EXPECT_TRUE(Answers(https, true));
}

TEST_F(MainWindowTest, StopOffersStartAndThePortBoxesAndStartListensOnTheTypedPorts) {
  Open();
  Click("ButtonStop");
  EXPECT_TRUE(WaitUntil([&] { return Button("ButtonStart").isEnabled(); }));
  EXPECT_FALSE(Button("ButtonStop").isEnabled());
  EXPECT_TRUE(Box("EditPort").isEnabled());
  EXPECT_TRUE(Box("EditSSLPort").isEnabled());
  EXPECT_FALSE(Answers(http));
  // The stopped registry's tables are gone from the grids.
  EXPECT_EQ(Rows("StructuresGrid"), 0);

  const int new_http = ClosedPort(), new_https = ClosedPort();
  TypeInto("EditPort", QString::number(new_http));
  TypeInto("EditSSLPort", QString::number(new_https));
  EXPECT_EQ(Box("EditPort").text(), QString::number(new_http));
  Click("ButtonStart");

  EXPECT_TRUE(Answers(new_http));
  EXPECT_TRUE(Answers(new_https, true));
  EXPECT_FALSE(Answers(http));
  EXPECT_TRUE(WaitUntil([&] { return !Button("ButtonStart").isEnabled(); }));
  EXPECT_TRUE(Button("ButtonStop").isEnabled());
  EXPECT_FALSE(Box("EditPort").isEnabled());
  // The new registry is bound: its rows show without a restart of the program.
  EXPECT_TRUE(Column("StructuresGrid", "NAME").contains("PX_FEATURE_SERVERS_LIST"));
  // The typed ports are for this start only; the settings file keeps its own.
  const std::string ini = ReadFile(dir.Path() / "pxserver.ini");
  EXPECT_NE(ini.find("def_port=" + std::to_string(http)), std::string::npos) << ini;
}

TEST_F(MainWindowTest, RefreshShowsARegisteredFeatureServerAlsoAfterStopAndStart) {
  ChildProcess feature_server({PX_SAMPLE_FS, "--port", "0", "--mode", "echo"});
  const int fs_port = feature_server.ReadListeningPort();
  ASSERT_GT(fs_port, 0);
  const std::string fs_url =
      "http://127.0.0.1:" + std::to_string(fs_port) + "/soap/IStructuresInfo";
  Open();

  auto answer = Client(http).SetFSAvailableStructures(
      Registration(C::c_Base64, "{11111111-1111-1111-1111-111111111111}",
                   "{22222222-2222-2222-2222-222222222222}", fs_url,
                   StructuresXml({"Orders", "Заказы"}), "Образец"));
  ASSERT_TRUE(answer);
  ASSERT_EQ(ResultCode(*answer), 0);
  // The grids show what they were last given until the operator asks for more.
  EXPECT_FALSE(Column("StructuresGrid", "NAME").contains("Orders"));
  Click("Refresh");
  EXPECT_TRUE(Column("StructuresGrid", "NAME").contains("Orders"));
  EXPECT_TRUE(Column("StructuresGrid", "NAME").contains("Заказы"));
  EXPECT_TRUE(Column("AddressesGrid", "URL").contains(QString::fromStdString(fs_url)));
  EXPECT_TRUE(Column("TypesGrid", "NAME").contains("Образец"));
  Find<QTabWidget>("Pages").setCurrentIndex(1);
  SaveShot("pxserver-window-addresses");

  // After Stop and Start the grids show the new registry, and Refresh keeps them current.
  Click("ButtonStop");
  EXPECT_EQ(Rows("AddressesGrid"), 0);
  Click("ButtonStart");
  EXPECT_TRUE(Column("AddressesGrid", "URL").contains(QString::fromStdString(fs_url)));
  answer = Client(http).SetFSAvailableStructures(
      Registration(C::c_Base64, "{33333333-3333-3333-3333-333333333333}",
                   "{22222222-2222-2222-2222-222222222222}", fs_url, StructuresXml({"Invoices"})));
  ASSERT_TRUE(answer);
  ASSERT_EQ(ResultCode(*answer), 0);
  Click("Refresh");
  EXPECT_TRUE(Column("StructuresGrid", "NAME").contains("Invoices"));
  EXPECT_TRUE(Column("AddressesGrid", "GUID").contains("{33333333-3333-3333-3333-333333333333}"));
}

TEST_F(MainWindowTest, TheCompressionListChangesTheEncodingOfTheNextAnswers) {
  Open();
  auto before = Client(http).GetStructuresList();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->Compression, C::c_Base64_ZLib);

  auto& list = Find<QComboBox>("cbCompression");
  list.setFocus();
  list.setCurrentIndex(list.findText("c_Base64"));
  auto after = Client(http).GetStructuresList();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Compression, C::c_Base64);
  EXPECT_NE(Decoded(after->XMLDataPacket, C::c_Base64).find("PX_FEATURE_SERVERS_LIST"),
            std::string::npos);

  // Picked with the keyboard, as in the closed list of a desktop form.
  QTest::keyClick(&list, Qt::Key_Down);
  EXPECT_EQ(list.currentText(), "c_Base64_LZ");
  auto lz = Client(http).GetStructuresList();
  ASSERT_TRUE(lz);
  EXPECT_EQ(lz->Compression, C::c_Base64_LZ);
}

TEST_F(MainWindowTest, UntickingFullLoggingStopsTheDetailLines) {
  Open("full_log=1\n");
  auto& full_log = Find<QCheckBox>("FullLog");
  ASSERT_TRUE(full_log.isChecked());
  AskForOwnStructure(http, "DETAILED-1");
  EXPECT_EQ(Count(LogText(), "Client Request:"), 1u) << LogText();

  QTest::mouseClick(&full_log, Qt::LeftButton);
  EXPECT_FALSE(full_log.isChecked());
  AskForOwnStructure(http, "PLAIN-2");
  const std::string log = LogText();
  EXPECT_NE(log.find("ID PLAIN-2"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "Client Request:"), 1u) << log;

  QTest::mouseClick(&full_log, Qt::LeftButton);
  AskForOwnStructure(http, "DETAILED-3");
  EXPECT_EQ(Count(LogText(), "Client Request:"), 2u);
}

TEST_F(MainWindowTest, APortBoxWithoutANumberShowsAMessageAndStartsNothing) {
  Open();
  Click("ButtonStop");
  ASSERT_TRUE(WaitUntil([&] { return Box("EditPort").isEnabled(); }));
  const size_t starts_before = Count(LogText(), "Успешно запущен WSDL сервис");
  TypeInto("EditPort", "70o7");
  {
    MessageBoxAnswerer answerer;
    Click("ButtonStart");
    EXPECT_TRUE(answerer.Text().contains("'70o7'")) << answerer.Text().toStdString();
    EXPECT_TRUE(answerer.Text().contains("not a valid integer")) << answerer.Text().toStdString();
  }
  EXPECT_FALSE(Answers(http));
  EXPECT_EQ(Count(LogText(), "Успешно запущен WSDL сервис"), starts_before);
  EXPECT_TRUE(Button("ButtonStart").isEnabled());
  EXPECT_FALSE(Button("ButtonStop").isEnabled());

  // A number that no port can have is refused the same way instead of wrapping around.
  TypeInto("EditPort", "70007");
  {
    MessageBoxAnswerer answerer;
    Click("ButtonStart");
    EXPECT_TRUE(answerer.Text().contains("'70007'")) << answerer.Text().toStdString();
  }
  EXPECT_EQ(Count(LogText(), "Успешно запущен WSDL сервис"), starts_before);

  // Mended, the same window starts.
  TypeInto("EditPort", QString::number(http));
  Click("ButtonStart");
  EXPECT_TRUE(Answers(http));
}

TEST_F(MainWindowTest, TheMemoFollowsTheLogWithItsNewest101Lines) {
  Open();
  // Requests log while this (the window's) thread waits in a SOAP call and handles no
  // events: the writers never wait for the window.
  for (int i = 0; i < 80; ++i) AskForOwnStructure(http, "MEMO-" + std::to_string(i));
  // Then the memo catches up and keeps following while further requests come.
  for (int i = 80; i < 160; ++i) {
    const std::string id = "MEMO-" + std::to_string(i);
    AskForOwnStructure(http, id);
    if (i % 20 == 19) {
      EXPECT_TRUE(WaitUntil([&] {
        return Memo().toPlainText().contains(QString::fromStdString("ID " + id + "\n"));
      })) << id;
    }
  }
  ASSERT_GT(Count(LogText(), "\n"), 101u);
  // The last 101 lines of the log and an empty line below the newest.
  const QTextDocument* shown = Memo().document();
  ASSERT_EQ(shown->blockCount(), 102);
  EXPECT_TRUE(shown->lastBlock().text().isEmpty());
  EXPECT_TRUE(shown->findBlockByNumber(100).text().contains("MEMO-159"));
  EXPECT_FALSE(Memo().toPlainText().contains("MEMO-0\n"));
  EXPECT_FALSE(Memo().toPlainText().contains("Start Application"));
}

TEST_F(MainWindowTest, ClosingTheWindowStopsTheListeners) {
  Open();
  ASSERT_TRUE(Answers(http));
  window->close();
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(Answers(http));
  EXPECT_FALSE(Answers(https, true));
  std::string written;
  for (const auto& entry : fs::directory_iterator(dir.Path() / "Logs")) {
    written += Utf16ToUtf8(ReadFile(entry.path()).substr(2));
  }
  EXPECT_NE(written.find("[NOTE] Остановлены все WSDL сервисы"), std::string::npos) << written;
}

}  // namespace
}  // namespace px::test
