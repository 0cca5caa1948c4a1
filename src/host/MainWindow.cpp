#include "host/MainWindow.h"

#include <malloc.h>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>

#include "host/BrokerFrontEnd.h"
#include "logging/AppLog.h"
#include "soap/SoapErrors.h"
#include "ui/DataSetModel.h"
#include "ui/LogMemo.h"
#include "ui/LogNotifier.h"
#include "ui/WindowFont.h"
#include "ui/WindowParts.h"

namespace px {

namespace {

constexpr const char* kModule = "Main Unit";

// The enabling rule runs whenever the window thread is idle; Qt has no idle event, and the
// state it follows changes only on this thread, so a short timer is soon enough.
constexpr int kIdleCheckMs = 100;

// Columns of addresses that would otherwise stretch the grid far past the window.
constexpr int kWideFieldChars = 30;

QTableView* MakeGrid(DataSetModel* model, const char* object_name) {
  QTableView* grid = MakeDataGrid(model, QString::fromLatin1(object_name));
  grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  return grid;
}

}  // namespace

MainWindow::MainWindow(MainWindowFiles files, QWidget* parent) : QWidget(parent) {
  BuildControls();
  StartUp(files);
}

MainWindow::~MainWindow() {
  ShutDown();
  broker_.reset();
}

void MainWindow::BuildControls() {
  setWindowTitle(QStringLiteral("Orvex Plexa Server"));
  setFont(WindowFont(8));
  resize(826, 580);

  // Positions within the panel and the group boxes are the window's design, in pixels.
  QWidget* panel = MakeTopPanel(125);
  auto* wsdl_box = new QGroupBox(QStringLiteral("Настройки WSDL: "), panel);
  wsdl_box->setGeometry(4, 10, 232, 103);
  // The labels stand level with the box they name.
  auto* port_label = new QLabel(QStringLiteral("Port:"), wsdl_box);
  port_label->move(47, 22);
  port_label->adjustSize();
  port_label->resize(port_label->width(), 21);
  edit_port_ = new QLineEdit(QStringLiteral("8081"), wsdl_box);
  edit_port_->setObjectName(QStringLiteral("EditPort"));
  edit_port_->setGeometry(77, 22, 62, 21);
  port_label->setBuddy(edit_port_);
  button_start_ = new QPushButton(QStringLiteral("Start"), wsdl_box);
  button_start_->setObjectName(QStringLiteral("ButtonStart"));
  button_start_->setGeometry(145, 22, 75, 21);
  auto* ssl_port_label = new QLabel(QStringLiteral("Https port:"), wsdl_box);
  ssl_port_label->move(18, 49);
  ssl_port_label->adjustSize();
  ssl_port_label->resize(ssl_port_label->width(), 21);
  edit_ssl_port_ = new QLineEdit(QStringLiteral("8082"), wsdl_box);
  edit_ssl_port_->setObjectName(QStringLiteral("EditSSLPort"));
  edit_ssl_port_->setGeometry(77, 49, 62, 21);
  ssl_port_label->setBuddy(edit_ssl_port_);
  button_stop_ = new QPushButton(QStringLiteral("Stop"), wsdl_box);
  button_stop_->setObjectName(QStringLiteral("ButtonStop"));
  button_stop_->setGeometry(145, 49, 75, 21);

  auto* options_box = new QGroupBox(QStringLiteral("Параметры:"), panel);
  options_box->setGeometry(242, 10, 303, 103);
  auto* compression_label = new QLabel(QStringLiteral("Сжатие данных:"), options_box);
  compression_label->move(18, 23);
  compression_label->adjustSize();
  compression_box_ = new QComboBox(options_box);
  compression_box_->setObjectName(QStringLiteral("cbCompression"));
  compression_box_->setGeometry(18, 42, 127, 21);
  AddCompressionNames(*compression_box_);
  compression_box_->setCurrentText(QStringLiteral("c_Base64_ZLib"));
  compression_label->setBuddy(compression_box_);
  full_log_box_ = new QCheckBox(QStringLiteral("Полное логирование"), options_box);
  full_log_box_->setObjectName(QStringLiteral("FullLog"));
  full_log_box_->setGeometry(18, 69, 127, 19);
  button_refresh_ = new QPushButton(QStringLiteral("Обновить данные"), options_box);
  button_refresh_->setObjectName(QStringLiteral("Refresh"));
  button_refresh_->setGeometry(179, 22, 105, 21);
  button_free_memory_ = new QPushButton(QStringLiteral("Очистить память"), options_box);
  button_free_memory_->setObjectName(QStringLiteral("FreeMemory"));
  button_free_memory_->setGeometry(179, 49, 105, 21);

  structures_ = new DataSetModel(this);
  addresses_ = new DataSetModel(this);
  types_ = new DataSetModel(this);
  structures_grid_ = MakeGrid(structures_, "StructuresGrid");
  addresses_grid_ = MakeGrid(addresses_, "AddressesGrid");
  types_grid_ = MakeGrid(types_, "TypesGrid");
  tabs_ = new QTabWidget;
  tabs_->setObjectName(QStringLiteral("Pages"));
  tabs_->addTab(structures_grid_, QStringLiteral("Структуры"));
  tabs_->addTab(addresses_grid_, QStringLiteral("Адреса"));
  tabs_->addTab(types_grid_, QStringLiteral("Типы"));
  tabs_->setCurrentIndex(0);

  log_memo_ = new LogMemo;
  log_memo_->setObjectName(QStringLiteral("LogMem"));
  log_memo_->setFixedHeight(156);

  problems_ = new QLabel;
  problems_->setObjectName(QStringLiteral("StartProblems"));
  problems_->setStyleSheet(QStringLiteral("color: #b00000; padding: 4px"));
  problems_->setWordWrap(true);
  problems_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  problems_->hide();

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(panel);
  layout->addWidget(problems_);
  layout->addWidget(tabs_, 1);
  layout->addWidget(log_memo_);
}

void MainWindow::StartUp(const MainWindowFiles& files) {
  InitLog("log_PX_", files.log_dir);
  log_notifier_ = new LogNotifier(this);
  connect(log_notifier_, &LogNotifier::LogChanged, log_memo_, &LogMemo::ShowTail);

  broker_ = std::make_unique<Broker>(BrokerFrontEnd, files.ini_file);
  connect(full_log_box_, &QCheckBox::toggled, this, &MainWindow::OnFullLogToggled);
  connect(compression_box_, &QComboBox::currentTextChanged, this,
          &MainWindow::OnCompressionChanged);
  connect(button_start_, &QPushButton::clicked, this, &MainWindow::OnStartClicked);
  connect(button_stop_, &QPushButton::clicked, this, &MainWindow::OnStopClicked);
  connect(button_refresh_, &QPushButton::clicked, this, &MainWindow::OnRefreshClicked);
  connect(button_free_memory_, &QPushButton::clicked, this, &MainWindow::OnFreeMemoryClicked);
  idle_timer_ = new QTimer(this);
  connect(idle_timer_, &QTimer::timeout, this, &MainWindow::UpdateControls);
  idle_timer_->start(kIdleCheckMs);

  broker_->SetFullLog(full_log_box_->isChecked());
  const int read = broker_->ReadSettings();
  full_log_box_->setChecked(broker_->FullLog());
  const std::string_view compression = EnumName(broker_->Compression());
  compression_box_->setCurrentText(QString::fromLatin1(compression.data(), compression.size()));
  // Without settings nothing starts: the boxes keep their first ports, the grids stay empty.
  if (read != kServiceOk) {
    ShowProblems();
    return;
  }

  edit_port_->setText(QString::number(broker_->HttpPortSetting()));
  edit_ssl_port_->setText(QString::number(broker_->HttpsPortSetting()));
  start_tried_ = true;
  // A failed start has logged its reason; the window opens all the same, Start enabled.
  broker_->StartService();
  ShowProblems();
  ShowRegistry();
  UpdateControls();
}

void MainWindow::ShowProblems() {
  QString text;
  for (const std::string& line : broker_->StartProblems()) {
    if (!text.isEmpty()) text += QLatin1Char('\n');
    text += QString::fromStdString(line);
  }
  problems_->setText(text);
  problems_->setVisible(!text.isEmpty());
}

void MainWindow::ShowRegistry() {
  if (!broker_) return;
  std::shared_ptr<SqliteRegistry> registry;
  try {
    registry = broker_->Registry();
  } catch (const ServiceUnavailableError&) {
    return;  // stopped: there is no store to show
  }
  // Each start makes a new registry, so the grids take its tables afresh every time; the
  // ones filled before an error keep their rows.
  try {
    types_->SetDataSet(registry->Browse(SqliteRegistry::Table::kTypes));
    addresses_->SetDataSet(registry->Browse(SqliteRegistry::Table::kAddresses));
    FitColumns(*addresses_grid_, *addresses_, {"URL", "WSDL", "WSDL_PORT", "WSDL_SERVICE"},
               kWideFieldChars);
    structures_->SetDataSet(registry->Browse(SqliteRegistry::Table::kStructures));
    types_grid_->resizeColumnsToContents();
    structures_grid_->resizeColumnsToContents();
  } catch (const std::exception& e) {
    LogError(e, kModule, "Show work DB");
  }
}

void MainWindow::ClearGrids() {
  types_->Clear();
  addresses_->Clear();
  structures_->Clear();
}

void MainWindow::OnStartClicked() {
  if (!broker_) return;
  const std::optional<int> http = PortFromBox(this, *edit_port_);
  if (!http) return;
  const std::optional<int> https = PortFromBox(this, *edit_ssl_port_);
  if (!https) return;
  // For this start only; the settings file keeps its ports.
  broker_->SetHttpPort(*http);
  broker_->SetHttpsPort(*https);
  start_tried_ = true;
  broker_->StartService();
  ShowProblems();
  ShowRegistry();
  UpdateControls();
}

void MainWindow::OnStopClicked() {
  if (!broker_) return;
  broker_->StopService();
  // The stopped registry's tables are gone with it.
  ClearGrids();
  UpdateControls();
}

void MainWindow::OnCompressionChanged(const QString& name) {
  if (!broker_) return;
  if (const auto c = CompressionFromName(name.toStdString())) broker_->SetCompression(*c);
}

void MainWindow::OnFullLogToggled(bool on) {
  if (broker_) broker_->SetFullLog(on);
}

void MainWindow::OnRefreshClicked() {
  ShowRegistry();
}

void MainWindow::OnFreeMemoryClicked() {
  // Hands the heap's free pages back to the system: the working set shrinks, nothing else.
  malloc_trim(0);
}

void MainWindow::UpdateControls() {
  if (!broker_ || !start_tried_) return;
  const bool active = broker_->HttpPort() != 0;
  button_start_->setEnabled(!active);
  button_stop_->setEnabled(active);
  edit_port_->setEnabled(!active);
  edit_ssl_port_->setEnabled(!active);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  ShutDown();
  event->accept();
}

void MainWindow::ShutDown() {
  if (shut_down_) return;
  shut_down_ = true;
  idle_timer_->stop();
  // Waits for the requests in progress; their log lines only post to this thread.
  if (broker_) broker_->StopService();
  log_notifier_->Detach();
  FreeLog();
}

}  // namespace px
