/*
 * Lays out the server window and ties it to the log and the broker. The constructor builds the
 * widgets, connects the log notifier to the memo, then hands ServerWindow a function that makes
 * the broker. After a start the grids are filled from that broker's registry. The destructor shuts
 * the server down while this class's overrides can still be reached.
 */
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

#include "host/BrokerHost.h"
#include "ui/DataSetModel.h"
#include "ui/LogMemo.h"
#include "ui/LogNotifier.h"
#include "ui/WindowFont.h"
#include "ui/WindowParts.h"

namespace px {

namespace {

// The view does not own its model; the window does. Switching off the edit triggers keeps the
// registry tables read-only for the operator.
QTableView* MakeGrid(DataSetModel* model, const char* object_name) {
  QTableView* grid = MakeDataGrid(model, QString::fromLatin1(object_name));
  grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  return grid;
}

}  // namespace

MainWindow::MainWindow(MainWindowFiles files, QWidget* parent)
    : ServerWindow(LogOptions{files.log_dir, "log_PX_"}, parent) {
  // The order matters: the connection needs log_memo_, and Open may lead to ShowRegistry, which
  // needs the grids. Connecting before Open also lets the memo follow the lines of the first
  // start.
  BuildControls();
  log_notifier_ = new LogNotifier(GetLog(), this);
  connect(log_notifier_, &LogNotifier::LogChanged, log_memo_, &LogMemo::ShowTail);
  // The path is copied into the function, since files ends with the constructor. An empty path
  // makes MakeBroker use the program's own INI and config files; a given path is read with no
  // config file.
  Open([ini = files.ini_file](Log& log, std::vector<std::string>& problems) {
    return MakeBroker(log, ini, "", &problems);
  });
}

MainWindow::~MainWindow() {
  // Called here and not left to the base destructor, where virtual calls no longer reach
  // AfterShutDown in this class.
  ShutDown();
}

void MainWindow::AfterShutDown() {
  // As a child of the window, the notifier is deleted only in the QWidget destructor, after
  // ServerWindow's own members are gone, so it is detached from the log here.
  log_notifier_->Detach();
}

// Apart from tabs_, the widget members set here are inherited from ServerWindow.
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
  // adjustSize fits the label to its text; the height is then set to the edit's 21 pixels, so the
  // vertically centred text lines up with it.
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
  // The first box ends at 4 + 232 = 236, which leaves a gap of 6 pixels before this one.
  options_box->setGeometry(242, 10, 303, 103);
  auto* compression_label = new QLabel(QStringLiteral("Сжатие данных:"), options_box);
  compression_label->move(18, 23);
  compression_label->adjustSize();
  compression_box_ = new QComboBox(options_box);
  compression_box_->setObjectName(QStringLiteral("cbCompression"));
  compression_box_->setGeometry(18, 42, 127, 21);
  AddCompressionNames(*compression_box_);
  // The names must be in the list first: a box that cannot be edited ignores a text it does not
  // hold.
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

  log_memo_ = new LogMemo(GetLog());
  log_memo_->setObjectName(QStringLiteral("LogMem"));
  log_memo_->setFixedHeight(156);

  // Why a start failed, as the service prints it: under the buttons, in red.
  problems_ = new QLabel;
  problems_->setObjectName(QStringLiteral("StartProblems"));
  problems_->setStyleSheet(QStringLiteral("color: #b00000; padding: 4px"));
  problems_->setWordWrap(true);
  problems_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Hidden explicitly, so showing the window does not reveal it; while hidden it takes no room in
  // the layout.
  problems_->hide();

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(panel);
  layout->addWidget(problems_);
  // Only the tabs have a stretch factor, so they take the extra height when the window grows.
  // addWidget also makes the window the parent of these widgets.
  layout->addWidget(tabs_, 1);
  layout->addWidget(log_memo_);
}

// An early return leaves the grids untouched; AfterStop is what clears them.
void MainWindow::ShowRegistry() {
  if (!Server() || !Server()->HasRegistry()) return;  // stopped: there is no store to show
  // Each start makes a new registry, so the grids take its tables afresh every time; the
  // ones filled before an error keep their rows.
  FillGrids(*Server()->Registry());
}

}  // namespace px
