#include "desk/DeskWindow.h"

#include <malloc.h>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>
#include <optional>

#include "db/QueryRows.h"
#include "db/WorkDatabase.h"
#include "desk/DeskHost.h"
#include "soap/Contract.h"
#include "ui/DataSetModel.h"
#include "ui/LogMemo.h"
#include "ui/WindowFont.h"
#include "ui/WindowParts.h"
#include "util/ProcessPaths.h"
#include "util/Text.h"

namespace px::desk {

namespace {

constexpr const char* kModule = "Main Unit";

constexpr int kWideFieldChars = 30;

// The width comes from the text, but the height is set to the 21 pixels of the edit fields. QLabel
// centres its text vertically, so a label placed at the same y lines up with its field. The buddy
// has to exist already, which is why fields are created before their labels.
QLabel* LabelAt(const QString& text, QWidget* parent, int x, int y, QWidget* buddy) {
  auto* label = new QLabel(text, parent);
  label->move(x, y);
  label->adjustSize();
  label->resize(label->width(), 21);
  label->setBuddy(buddy);
  return label;
}

// The parent owns the button. The object name is what findChild looks up, so renaming it breaks
// such lookups without a compile error.
QPushButton* ButtonAt(const QString& text, const char* name, QWidget* parent, QRect place) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setGeometry(place);
  return button;
}

QLineEdit* EditAt(const QString& text, const char* name, QWidget* parent, QRect place) {
  auto* edit = new QLineEdit(text, parent);
  edit->setObjectName(QString::fromLatin1(name));
  edit->setGeometry(place);
  return edit;
}

}  // namespace

DeskWindow::DeskWindow(DeskWindowFiles files, QWidget* parent, ConnectionOpener opener)
    // pxdesk writes its log files into its home folder, not into Logs/: the tools and
    // scripts of its test benches look for them there.
    : ServerWindow(LogOptions{files.log_dir.empty() ? HomeDir() : files.log_dir, "log_PX_"},
                   parent) {
  // The controls come first because the start inside Open leads to AfterStart, which fills the
  // grids made here. Open is called from this constructor because virtual calls from the base
  // constructor would not reach this class's overrides.
  BuildControls();
  // Takes the made object apart: the registry stays here, the problems go out through the
  // reference and the server is returned. registry_ is set before the server is handed over, so
  // AfterStart finds it. The captures are references to constructor arguments, so the callback
  // must not be kept after Open returns.
  Open([&](Log& log, std::vector<std::string>& problems) {
    DeskServer made = MakeDeskServer(log, files.ini_file, opener);
    registry_ = std::move(made.registry);
    problems = std::move(made.problems);
    // std::move is required, since a member of a local object is not moved implicitly on return.
    return std::move(made.server);
  });
  // Unlike pxserver's window the log box is filled once, at the end of the opening.
  log_memo_->ShowTail();
}

DeskWindow::~DeskWindow() {
  ShutDown();
  // Done while this window still holds registry_, whose pool lent the view its connection.
  view_.reset();
}

void DeskWindow::BuildControls() {
  setWindowTitle(QStringLiteral("Plexa Server for TEST"));
  setFont(WindowFont(8));
  resize(826, 580);

  // Positions within the panel and the group boxes are the window's design, in pixels.
  QWidget* panel = MakeTopPanel(121);

  auto* wsdl_box = new QGroupBox(QStringLiteral("Настройки WSDL: "), panel);
  // Coordinates are relative to the parent. The three boxes stand 6 pixels apart: 4 + 232 = 236
  // and the next begins at 242; 242 + 322 = 564 and the last begins at 570, ending at 802 of the
  // window's 826.
  wsdl_box->setGeometry(4, 8, 232, 103);
  edit_port_ = EditAt(QStringLiteral("8081"), "EditPort", wsdl_box, {77, 22, 62, 21});
  LabelAt(QStringLiteral("Port:"), wsdl_box, 47, 22, edit_port_);
  edit_ssl_port_ = EditAt(QStringLiteral("8082"), "EditSSLPort", wsdl_box, {77, 49, 62, 21});
  LabelAt(QStringLiteral("Https port:"), wsdl_box, 18, 49, edit_ssl_port_);
  button_start_ = ButtonAt(QStringLiteral("Start"), "ButtonStart", wsdl_box, {145, 22, 75, 21});
  button_stop_ = ButtonAt(QStringLiteral("Stop"), "ButtonStop", wsdl_box, {145, 49, 75, 21});

  auto* settings_box = new QGroupBox(QStringLiteral("Настройки:"), panel);
  settings_box->setObjectName(QStringLiteral("SettingsGroup"));
  settings_box->setGeometry(242, 8, 322, 103);
  button_refresh_ =
      ButtonAt(QStringLiteral("Обновить данные"), "Refresh", settings_box, {12, 20, 110, 21});
  button_free_memory_ =
      ButtonAt(QStringLiteral("Очистить память"), "FreeMemory", settings_box, {12, 47, 110, 21});
  compression_box_ = new QComboBox(settings_box);
  compression_box_->setObjectName(QStringLiteral("cbCompression"));
  compression_box_->setGeometry(136, 44, 170, 22);
  compression_box_->setEditable(true);
  // Typed text is looked up, never added to the list.
  compression_box_->setInsertPolicy(QComboBox::NoInsert);
  AddCompressionNames(*compression_box_);
  // On an editable box this writes the edit line whether or not a list entry matches.
  compression_box_->setCurrentText(QStringLiteral("c_Base64"));
  auto* compression_label = new QLabel(QStringLiteral("Сжатие данных:"), settings_box);
  compression_label->move(136, 22);
  compression_label->adjustSize();
  compression_label->setBuddy(compression_box_);
  full_log_box_ = new QCheckBox(QStringLiteral("Полное логирование запроса"), settings_box);
  full_log_box_->setObjectName(QStringLiteral("FullLog"));
  full_log_box_->setGeometry(12, 75, 300, 19);
  full_log_box_->setChecked(true);

  // The proxy listener was never built; its group is shown, disabled, and does nothing.
  auto* proxy_box = new QGroupBox(QStringLiteral("Proxy TCP/IP"), panel);
  proxy_box->setObjectName(QStringLiteral("ProxyGroup"));
  proxy_box->setGeometry(570, 8, 232, 103);
  auto* proxy_port = EditAt(QStringLiteral("8081"), "ProxyPort", proxy_box, {77, 22, 62, 21});
  LabelAt(QStringLiteral("Port:"), proxy_box, 47, 22, proxy_port);
  ButtonAt(QStringLiteral("Start"), "ProxyStart", proxy_box, {145, 22, 75, 21});
  ButtonAt(QStringLiteral("Stop"), "ProxyStop", proxy_box, {145, 49, 75, 21});
  // Disabling the box disables the field and buttons inside it as well.
  proxy_box->setEnabled(false);

  // The models are owned by the window. The tab widget and the log box are created without a
  // parent and get one when added to the splitter.
  structures_ = new DataSetModel(this);
  addresses_ = new DataSetModel(this);
  types_ = new DataSetModel(this);
  structures_grid_ = MakeDataGrid(structures_, QStringLiteral("StructuresGrid"));
  addresses_grid_ = MakeDataGrid(addresses_, QStringLiteral("AddressesGrid"));
  types_grid_ = MakeDataGrid(types_, QStringLiteral("TypesGrid"));
  auto* tabs = new QTabWidget;
  tabs->setObjectName(QStringLiteral("Pages"));
  tabs->addTab(structures_grid_, QStringLiteral("Structures"));
  tabs->addTab(addresses_grid_, QStringLiteral("Addresses"));
  tabs->addTab(types_grid_, QStringLiteral("Types"));
  tabs->setCurrentIndex(0);

  log_memo_ = new LogMemo(GetLog());
  log_memo_->setObjectName(QStringLiteral("LogMem"));
  log_memo_->setPlainText(QStringLiteral("... log ..."));

  // The splitter moves the log's top edge; the log starts 156 pixels high.
  auto* splitter = new QSplitter(Qt::Vertical);
  splitter->setObjectName(QStringLiteral("Splitter"));
  splitter->setHandleWidth(8);
  splitter->setChildrenCollapsible(false);
  splitter->addWidget(tabs);
  splitter->addWidget(log_memo_);
  // Extra height goes to the tables when the window grows; the log keeps its own.
  splitter->setStretchFactor(0, 1);
  splitter->setStretchFactor(1, 0);
  // The tables get 580 - 121 - 8 - 156 = 295 pixels: the window's height less the top panel, the
  // splitter handle and the log.
  splitter->setSizes({580 - 121 - 8 - 156, 156});

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(panel);
  layout->addWidget(splitter, 1);
}

void DeskWindow::AfterStart() {
  if (view_tried_) return;
  // Set before the attempt, so a failed one is not repeated at later starts and the grids then
  // stay empty for the window's life.
  view_tried_ = true;
  ShowWorkDb();
}

bool DeskWindow::ControlsFollowServer() const {
  // Tested in this order because the registry is null without readable settings and the pool is
  // null before the first start.
  return registry_ && registry_->Pool() && registry_->Pool()->UsableCount() > 0;
}

void DeskWindow::ShowWorkDb() {
  const ConnectionPool* pool = registry_ ? registry_->Pool() : nullptr;
  // Borrowing from a pool without one usable connection would wait on this thread for a
  // connection that can never come: the grids stay empty instead.
  if (!pool || pool->UsableCount() == 0) {
    GetLog().Note(
        "[WARNING] The registry tables are not shown: the connection pool has no usable "
        "connection");
    return;
  }
  try {
    // Every failure from here on resets view_, because a non-null view is what ShowRegistry and
    // HasRegistryView take as a sign of a held connection.
    view_ = registry_->NewWork();
    if (view_->BorrowConnection() != 0) {
      view_.reset();
      GetLog().Note("[WARNING] The registry tables are not shown: no pooled connection came free");
      return;
    }
  } catch (const std::exception& e) {
    view_.reset();
    GetLog().Error(e, kModule, "Show work DB");
    return;
  }
  ShowRegistry();
}

// Closing and reopening a query runs it again, so the grids show the current rows. The tables are
// read in turn under one try block: if the addresses fail, the types are already new while the
// structures keep their old rows.
void DeskWindow::ShowRegistry() {
  if (!view_) return;
  try {
    DbQuery& types = view_->FsType();
    types.Close();
    types.Open();
    types_->SetDataSet(ReadRows(types));
    types_grid_->resizeColumnsToContents();

    DbQuery& addresses = view_->FsAdress();
    addresses.Close();
    addresses.Open();
    addresses_->SetDataSet(ReadRows(addresses));
    // This grid is not sized by its contents alone: the four address columns are named to
    // FitColumns together with the figure of 30.
    FitColumns(*addresses_grid_, *addresses_, {"URL", "WSDL", "WSDL_PORT", "WSDL_SERVICE"},
               kWideFieldChars);

    DbQuery& structures = view_->FsStructure();
    structures.Close();
    structures.Open();
    structures_->SetDataSet(ReadRows(structures));
    structures_grid_->resizeColumnsToContents();
  } catch (const std::exception& e) {
    // The view is kept after an error, so the next refresh tries again on the same work object.
    GetLog().Error(e, kModule, "Show work DB");
  }
}

}  // namespace px::desk
