#include "ui/ServerWindow.h"

#include <malloc.h>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <cstddef>
#include <exception>

#include "ui/DataSetModel.h"
#include "ui/LogMemo.h"
#include "ui/WindowParts.h"
#include "util/Text.h"

// jemalloc's control call, present when the program runs on jemalloc (as the released
// programs do); null otherwise.
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_size, void* new_value,
                       std::size_t new_size) __attribute__((weak));

namespace px {

namespace {

constexpr const char* kModule = "Main Unit";
// The enabling rule runs whenever the window thread is idle; Qt has no idle event, and the
// state it follows changes only on this thread, so a short timer is soon enough.
constexpr int kIdleCheckMs = 100;
// Columns of addresses that would otherwise stretch the grid far past the window.
constexpr int kWideFieldChars = 30;

}  // namespace

ServerWindow::ServerWindow(const LogOptions& log, QWidget* parent)
    : QWidget(parent), log_(std::make_unique<Log>(log)) {}

ServerWindow::~ServerWindow() {
  ShutDown();
  server_.reset();
}

void ServerWindow::Open(const ServerMaker& make_server) {
  connect(full_log_box_, &QCheckBox::toggled, this, &ServerWindow::OnFullLogToggled);
  connect(compression_box_, &QComboBox::currentTextChanged, this,
          &ServerWindow::OnCompressionChanged);
  connect(button_start_, &QPushButton::clicked, this, &ServerWindow::OnStartClicked);
  connect(button_stop_, &QPushButton::clicked, this, &ServerWindow::OnStopClicked);
  connect(button_refresh_, &QPushButton::clicked, this, &ServerWindow::OnRefreshClicked);
  connect(button_free_memory_, &QPushButton::clicked, this, &ServerWindow::OnFreeMemoryClicked);
  idle_timer_ = new QTimer(this);
  connect(idle_timer_, &QTimer::timeout, this, &ServerWindow::UpdateControls);
  idle_timer_->start(kIdleCheckMs);

  server_ = make_server(*log_, settings_problems_);
  // Without settings nothing starts: the boxes keep their first values, the grids stay empty.
  if (!server_) {
    ShowProblems();
    return;
  }
  settings_problems_.clear();
  full_log_box_->setChecked(server_->FullLog());
  const std::string_view compression = EnumName(server_->Compression());
  compression_box_->setCurrentText(QString::fromLatin1(compression.data(), compression.size()));
  edit_port_->setText(QString::number(server_->HttpPortSetting()));
  edit_ssl_port_->setText(QString::number(server_->HttpsPortSetting()));
  StartServer();
}

void ServerWindow::StartServer() {
  // A failed start has logged its reason; the window stays open, Start enabled.
  try {
    server_->StartService();
  } catch (const std::exception& e) {
    log_->Error(e, "PX Setings", "Start_Service");
  }
  ShowProblems();
  AfterStart();
  UpdateControls();
}

void ServerWindow::ShowProblems() {
  if (!problems_) return;
  QString text;
  for (const std::string& line : server_ ? server_->StartProblems() : settings_problems_) {
    if (!text.isEmpty()) text += QLatin1Char('\n');
    text += QString::fromStdString(line);
  }
  problems_->setText(text);
  problems_->setVisible(!text.isEmpty());
}

void ServerWindow::FillGrids(FeatureServerRegistry& registry) {
  try {
    types_->SetDataSet(registry.Browse(FeatureServerRegistry::Table::kTypes));
    types_grid_->resizeColumnsToContents();
    addresses_->SetDataSet(registry.Browse(FeatureServerRegistry::Table::kAddresses));
    FitColumns(*addresses_grid_, *addresses_, {"URL", "WSDL", "WSDL_PORT", "WSDL_SERVICE"},
               kWideFieldChars);
    structures_->SetDataSet(registry.Browse(FeatureServerRegistry::Table::kStructures));
    structures_grid_->resizeColumnsToContents();
  } catch (const std::exception& e) {
    log_->Error(e, kModule, "Show work DB");
  }
}

void ServerWindow::ClearGrids() {
  types_->Clear();
  addresses_->Clear();
  structures_->Clear();
}

void ServerWindow::OnStartClicked() {
  if (!server_) return;
  const std::optional<int> http = PortFromBox(this, *edit_port_);
  if (!http) return;
  const std::optional<int> https = PortFromBox(this, *edit_ssl_port_);
  if (!https) return;
  // For this start only; the settings file keeps its ports.
  server_->SetHttpPort(*http);
  server_->SetHttpsPort(*https);
  StartServer();
}

void ServerWindow::OnStopClicked() {
  if (!server_) return;
  server_->StopService();
  AfterStop();
  UpdateControls();
}

void ServerWindow::OnRefreshClicked() {
  ShowRegistry();
}

void ServerWindow::OnCompressionChanged(const QString& name) {
  if (!server_) return;
  // Only the three full names select an encoding, in any letter case; any other text
  // leaves it as it is.
  const std::string typed = name.trimmed().toStdString();
  for (TCompression c :
       {TCompression::c_Base64, TCompression::c_Base64_LZ, TCompression::c_Base64_ZLib}) {
    if (EqualsNoCaseAscii(EnumName(c), typed)) {
      server_->SetCompression(c);
      return;
    }
  }
}

void ServerWindow::OnFullLogToggled(bool on) {
  if (server_) server_->SetFullLog(on);
}

void ServerWindow::OnFreeMemoryClicked() {
  // Hands the heap's free pages back to the system: the working set shrinks, nothing else.
  // On jemalloc, every arena's unused pages ("arena.<all arenas>.purge"); the C library's
  // heap too, which is the whole heap when the program runs on it.
  if (mallctl) mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
  malloc_trim(0);
}

void ServerWindow::UpdateControls() {
  if (!server_ || !ControlsFollowServer()) return;
  const bool active = server_->HttpPort() != 0;
  button_start_->setEnabled(!active);
  button_stop_->setEnabled(active);
  edit_port_->setEnabled(!active);
  edit_ssl_port_->setEnabled(!active);
}

void ServerWindow::closeEvent(QCloseEvent* event) {
  ShutDown();
  event->accept();
}

void ServerWindow::ShutDown() {
  if (shut_down_) return;
  shut_down_ = true;
  if (idle_timer_) idle_timer_->stop();
  // Waits for the requests in progress; their log lines only post to this thread.
  if (server_) server_->StopService();
  AfterShutDown();
}

}  // namespace px
