// pxdesk's main window under the offscreen platform: opened on an INI file of its own with its
// registry in an SQLite file reached through the SQLite ODBC driver, clicked and typed into
// as an operator would, with SOAP calls from outside over loopback.
#include <Poco/Net/SSLManager.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <stdexcept>

#include "BrokerTestSupport.h"
#include "DeskTestSupport.h"
#include "MessageBoxAnswerer.h"
#include "TestSupport.h"
#include "desk/DeskWindow.h"
#include "soap/OrvexPlexaWSClient.h"

namespace px::desk {
namespace {

namespace fs = std::filesystem;
using C = TCompression;

constexpr int kPatienceMs = 15000;  // an upper bound for anything the window does

const std::string kFsType = "{A1A1A1A1-B2B2-4C3C-8D4D-E5E5E5E5E5E5}";
const std::string kFs1 = "{11111111-AAAA-4BBB-8CCC-DDDDDDDDDDD1}";

class DeskWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Poco::Net::initializeSSL(); }

  DeskWindowTest() {
    udl = folder / "MSSQL.udl";
    test::WriteSqliteDataLink(udl, folder / "registry.db");
    http = px::test::ClosedPort();
    https = px::test::ClosedPort();
  }
  void TearDown() override { window.reset(); }

  // Writes pxdesk's INI file naming these ports, the pre-made certificates and `udl_path`,
  // plus the given lines of its connection section.
  std::string WriteIni(const std::string& udl_path, const std::string& connection_lines = "") {
    px::test::CopyCertificates(folder / "certs");
    const std::string ini = folder / "pxdesk.ini";
    std::ofstream(ini) << "[PX_TYPE]\nname=Desk window\n"
                       << "i_guid={9E9E9E9E-0000-4000-8000-000000000009}\n"
                       << "[PX_CONNECTION]\ndef_port=" << http << "\nSSL_port=" << https
                       << "\nwork_UDL=" << udl_path
                       << "\nodbc_driver=FreeTDS\nCertificatePath=" << (folder / "certs/")
                       << "\nReceiveTimeout=20000\nConnectTimeout=5000\n"
                       << connection_lines;
    return ini;
  }
  void Open(const std::string& ini) {
    fs::create_directories(folder / "logs");
    window = std::make_unique<DeskWindow>(DeskWindowFiles{ini, folder / "logs"});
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
  QString Memo() { return Find<QPlainTextEdit>("LogMem").toPlainText(); }
  void Click(const char* button) { QTest::mouseClick(&Button(button), Qt::LeftButton); }
  void TypeInto(QWidget& box, const QString& text) {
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
      for (int r = 0; r < model->rowCount(); ++r)
        values << model->data(model->index(r, c)).toString();
      return values;
    }
    return {};
  }
  int Rows(const char* grid) { return Find<QTableView>(grid).model()->rowCount(); }

  OrvexPlexaWSClient Client(int port, bool secure = false) {
    return OrvexPlexaWSClient((secure ? "https://localhost:" : "http://127.0.0.1:") +
                                  std::to_string(port) + "/soap/OrvexPlexaWS",
                              5000, (px::test::SharedCertificates() / "ca.cer").string());
  }
  // True when the listener on that port answered the structures list.
  bool Answers(int port, bool secure = false) {
    try {
      return Client(port, secure).GetStructuresList() != nullptr;
    } catch (const std::exception&) {
      return false;
    }
  }
  // The log files of the window, decoded.
  std::string Log() {
    window->GetLog().Flush();  // lines queued by the log's writer thread are on disk first
    std::string text;
    for (const auto& entry : fs::directory_iterator(folder / "logs")) {
      const std::string bytes = test::ReadBytes(entry.path().string());
      if (bytes.size() >= 2) text += Utf16ToUtf8(std::string_view(bytes).substr(2));
    }
    return text;
  }
  void SaveShot(const std::string& name) {
    fs::create_directories(PX_WINDOW_SHOTS);
    EXPECT_TRUE(window->grab().save(
        QString::fromStdString((fs::path(PX_WINDOW_SHOTS) / (name + ".png")).string())));
  }

  test::TempFolder folder;
  std::string udl;
  int http = 0, https = 0;
  std::unique_ptr<DeskWindow> window;
};

TEST_F(DeskWindowTest, WithoutAnIniFileItShowsItsControlsAndStartsNothing) {
  Open(folder / "missing.ini");
  EXPECT_EQ(window->windowTitle(), "Plexa Server for TEST");
  EXPECT_EQ(window->size(), QSize(826, 580));
  auto& tabs = Find<QTabWidget>("Pages");
  ASSERT_EQ(tabs.count(), 3);
  EXPECT_EQ(tabs.tabText(0), "Structures");
  EXPECT_EQ(tabs.tabText(1), "Addresses");
  EXPECT_EQ(tabs.tabText(2), "Types");
  EXPECT_EQ(tabs.currentIndex(), 0);
  EXPECT_EQ(Find<QGroupBox>("SettingsGroup").title(), "Настройки:");

  auto& full_log = Find<QCheckBox>("FullLog");
  EXPECT_EQ(full_log.text(), "Полное логирование запроса");
  EXPECT_TRUE(full_log.isChecked());
  // Without its settings there is no server object to start.
  EXPECT_EQ(window->Server(), nullptr);
  auto& encoding = Find<QComboBox>("cbCompression");
  EXPECT_TRUE(encoding.isEditable());
  EXPECT_EQ(encoding.currentText(), "c_Base64");
  EXPECT_EQ(encoding.count(), 3);

  // The proxy group is there and can never be used.
  auto& proxy = Find<QGroupBox>("ProxyGroup");
  EXPECT_EQ(proxy.title(), "Proxy TCP/IP");
  EXPECT_TRUE(proxy.isVisible());
  EXPECT_FALSE(proxy.isEnabled());
  EXPECT_EQ(Box("ProxyPort").text(), "8081");
  EXPECT_FALSE(Button("ProxyStart").isEnabled());
  EXPECT_FALSE(Button("ProxyStop").isEnabled());
  QTest::mouseClick(&Button("ProxyStart"), Qt::LeftButton);
  EXPECT_EQ(window->Server(), nullptr);

  // The splitter holds the grids above and the log below.
  auto& splitter = Find<QSplitter>("Splitter");
  EXPECT_EQ(splitter.orientation(), Qt::Vertical);
  EXPECT_EQ(splitter.handleWidth(), 8);
  EXPECT_EQ(splitter.widget(1)->objectName(), "LogMem");

  // The boxes keep their first ports, nothing listens, the grids are empty; the check ran
  // all the same and said why it failed.
  EXPECT_EQ(Box("EditPort").text(), "8081");
  EXPECT_EQ(Box("EditSSLPort").text(), "8082");
  EXPECT_FALSE(window->HasRegistryView());
  EXPECT_EQ(Rows("StructuresGrid") + Rows("AddressesGrid") + Rows("TypesGrid"), 0);
  EXPECT_TRUE(Memo().contains("INI file not found!")) << Memo().toStdString();
  EXPECT_NE(Log().find("INI file not found!"), std::string::npos);
  SaveShot("desk-without-ini");
}

TEST_F(DeskWindowTest, StartsFromItsIniFileAndShowsTheRegistryAfterRefresh) {
  test::CreateRegistryTables(udl);
  Open(WriteIni(udl));
  EXPECT_TRUE(window->Server()->IsStarted());
  EXPECT_EQ(Box("EditPort").text(), QString::number(http));
  EXPECT_EQ(Box("EditSSLPort").text(), QString::number(https));
  EXPECT_TRUE(Answers(http));
  EXPECT_TRUE(Answers(https, true));
  EXPECT_TRUE(window->HasRegistryView());
  // The view holds one pooled connection for the window's life.
  EXPECT_EQ(window->Registry()->Pool()->LentCount(), 1);
  QTest::qWait(300);  // the idle rule
  EXPECT_FALSE(Button("ButtonStart").isEnabled());
  EXPECT_TRUE(Button("ButtonStop").isEnabled());
  EXPECT_FALSE(Box("EditPort").isEnabled());
  // The registry is empty, its columns shown.
  EXPECT_EQ(Rows("AddressesGrid"), 0);
  EXPECT_TRUE(Column("AddressesGrid", "URL").isEmpty());
  EXPECT_GE(Find<QTableView>("AddressesGrid").model()->columnCount(), 6);
  const QString memo_at_start = Memo();
  EXPECT_TRUE(memo_at_start.contains("Start Application")) << memo_at_start.toStdString();

  // A feature server registers from outside; the grids show it after Refresh only.
  auto answer = Client(http).SetFSAvailableStructures(
      px::test::Registration(C::c_Base64, kFs1, kFsType, "http://127.0.0.1:9/soap/IStructuresInfo",
                             px::test::StructuresXml({"Orders", "Клиенты"}), "Desk type"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(px::test::ResultCode(*answer), 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(Rows("StructuresGrid"), 0);
  Click("Refresh");
  QStringList names = Column("StructuresGrid", "NAME");
  names.sort();
  EXPECT_EQ(names, (QStringList{"Orders", "Клиенты"}));
  EXPECT_EQ(Column("AddressesGrid", "URL"), QStringList{"http://127.0.0.1:9/soap/IStructuresInfo"});
  EXPECT_EQ(Column("TypesGrid", "NAME"), QStringList{"Desk type"});
  // The log box was filled once: the registration's lines are in the log, not in the box.
  EXPECT_NE(Log().find(kFs1), std::string::npos);
  EXPECT_EQ(Memo(), memo_at_start);
  SaveShot("desk-started");

  // Stop, then a start on ports typed by the operator; the view and its rows stay.
  Click("ButtonStop");
  EXPECT_FALSE(Answers(http));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Box("EditPort").isEnabled(); }, kPatienceMs));
  EXPECT_TRUE(Button("ButtonStart").isEnabled());
  const int new_http = px::test::ClosedPort();
  TypeInto(Box("EditPort"), QString::number(new_http));
  Click("ButtonStart");
  EXPECT_EQ(window->Server()->HttpPort(), new_http);
  EXPECT_TRUE(Answers(new_http));
  EXPECT_EQ(Rows("StructuresGrid"), 2);
  EXPECT_EQ(window->Registry()->Pool()->LentCount(), 1);
}

TEST_F(DeskWindowTest, EncodingBoxTakesTypedNamesAndFullLogFollowsTheBox) {
  test::CreateRegistryTables(udl);
  Open(WriteIni(udl, "Compression=c_Base64_LZ\n"));
  auto& encoding = Find<QComboBox>("cbCompression");
  EXPECT_EQ(encoding.currentText(), "c_Base64_LZ");
  TypeInto(*encoding.lineEdit(), "c_base64_zlib");
  EXPECT_EQ(window->Server()->Compression(), C::c_Base64_ZLib);
  TypeInto(*encoding.lineEdit(), "no such encoding");
  EXPECT_EQ(window->Server()->Compression(), C::c_Base64_ZLib);
  encoding.setCurrentIndex(0);
  EXPECT_EQ(window->Server()->Compression(), C::c_Base64);

  // The INI file has no full_log: its 0 unchecks the box.
  auto& full_log = Find<QCheckBox>("FullLog");
  EXPECT_FALSE(full_log.isChecked());
  QTest::mouseClick(&full_log, Qt::LeftButton);
  EXPECT_TRUE(window->Server()->FullLog());
}

TEST_F(DeskWindowTest, APoolWithoutAUsableConnectionLeavesTheGridsEmptyAndTheWindowResponsive) {
  QElapsedTimer opening;
  opening.start();
  Open(WriteIni(folder / "no-such-file.udl"));
  EXPECT_LT(opening.elapsed(), kPatienceMs);
  EXPECT_FALSE(window->Server()->IsStarted());
  EXPECT_FALSE(window->HasRegistryView());
  EXPECT_EQ(Rows("StructuresGrid") + Rows("AddressesGrid") + Rows("TypesGrid"), 0);
  const std::string note = "The registry tables are not shown: the connection pool has no usable";
  EXPECT_NE(Log().find(note), std::string::npos) << Log();
  EXPECT_TRUE(Memo().contains(QString::fromStdString(note))) << Memo().toStdString();
  EXPECT_NE(Log().find("[ERROR] Failed \"create connection pool\"! "), std::string::npos);

  // Refresh and Start come back at once and change nothing.
  QElapsedTimer clicks;
  clicks.start();
  Click("Refresh");
  Click("ButtonStart");
  QCoreApplication::processEvents();
  EXPECT_LT(clicks.elapsed(), kPatienceMs);
  EXPECT_EQ(Rows("StructuresGrid"), 0);
  EXPECT_FALSE(Answers(http));
  SaveShot("desk-no-connection");
}

TEST_F(DeskWindowTest, APortBoxWithoutANumberShowsAMessageAndStartsNothing) {
  test::CreateRegistryTables(udl);
  Open(WriteIni(udl));
  Click("ButtonStop");
  ASSERT_TRUE(QTest::qWaitFor([&] { return Box("EditPort").isEnabled(); }, kPatienceMs));
  TypeInto(Box("EditPort"), "80a1");
  px::test::MessageBoxAnswerer answerer;
  Click("ButtonStart");
  EXPECT_TRUE(answerer.Text().contains("'80a1' is not a valid integer value"))
      << answerer.Text().toStdString();
  EXPECT_EQ(window->Server()->HttpPort(), 0);
  EXPECT_EQ(window->Server()->HttpsPort(), 0);
  EXPECT_FALSE(Answers(http));
  EXPECT_FALSE(Answers(https, true));
  // The window is still there and takes a good port.
  TypeInto(Box("EditPort"), QString::number(http));
  Click("ButtonStart");
  EXPECT_TRUE(Answers(http));
}

}  // namespace
}  // namespace px::desk
