// ServerWindow: what both desktop windows are, whatever their design: the log and the server
// object they host, the controls an operator starts and stops the listeners with and sets the
// answers' encoding and full logging by, the three registry grids and the log box. Opening a
// window opens the log, makes the server from its settings and starts it; closing it stops
// the server, then the log. Each program's window lays the controls out after its own design
// and says when its grids are read.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker/Broker.h"
#include "logging/Log.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class QTimer;

namespace px {

class DataSetModel;
class LogMemo;

class ServerWindow : public QWidget {
  Q_OBJECT

 public:
  // The server stops and the log closes (once) before the controls go.
  ~ServerWindow() override;

  // The server, null when its settings could not be read.
  Broker* Server() const { return server_.get(); }
  // Why there is no server: one line per cause, as the server's maker gave them; empty when
  // there is one.
  const std::vector<std::string>& SettingsProblems() const { return settings_problems_; }
  Log& GetLog() { return *log_; }

 protected:
  // Opens the log; the derived window then builds its controls and calls Open.
  ServerWindow(const LogOptions& log, QWidget* parent);

  // Connects the controls built by the derived window, makes the server with make_server
  // (null: the settings could not be read, and make_server has put why into its second
  // argument; the window stays open with nothing started) and, when there is one, shows its
  // settings and starts it.
  using ServerMaker =
      std::function<std::unique_ptr<Broker>(Log&, std::vector<std::string>& problems)>;
  void Open(const ServerMaker& make_server);

  // After a start (from Open or the Start button): pxserver rereads its grids from the new
  // registry; pxdesk leaves its registry view as it is.
  virtual void AfterStart() = 0;
  // After the Stop button: pxserver clears its grids, the stopped registry's tables being gone.
  virtual void AfterStop() {}
  // Reads the grids again (the Refresh button).
  virtual void ShowRegistry() = 0;
  // Whether Start, Stop and the port boxes follow the plain listener's state yet.
  virtual bool ControlsFollowServer() const = 0;
  // Once the server has stopped for good.
  virtual void AfterShutDown() {}

  void closeEvent(QCloseEvent* event) override;

  // The controls, built by the derived window.
  QLineEdit* edit_port_ = nullptr;
  QLineEdit* edit_ssl_port_ = nullptr;
  QPushButton* button_start_ = nullptr;
  QPushButton* button_stop_ = nullptr;
  QComboBox* compression_box_ = nullptr;
  QCheckBox* full_log_box_ = nullptr;
  QPushButton* button_refresh_ = nullptr;
  QPushButton* button_free_memory_ = nullptr;
  QTableView* structures_grid_ = nullptr;
  QTableView* addresses_grid_ = nullptr;
  QTableView* types_grid_ = nullptr;
  DataSetModel* structures_ = nullptr;
  DataSetModel* addresses_ = nullptr;
  DataSetModel* types_ = nullptr;
  LogMemo* log_memo_ = nullptr;
  // Why the settings could not be read or the last start failed, one cause a line; hidden
  // while there is nothing to say. Optional: a window without it shows causes only in the log.
  QLabel* problems_ = nullptr;

  // Reads the grids from the registry's browse tables, in the order types, addresses,
  // structures; an error is logged and leaves the grids as far as they got.
  void FillGrids(FeatureServerRegistry& registry);
  void ClearGrids();

 private slots:
  void OnStartClicked();
  void OnStopClicked();
  void OnRefreshClicked();
  void OnCompressionChanged(const QString& name);
  void OnFullLogToggled(bool on);
  void OnFreeMemoryClicked();
  // Start, Stop and the port boxes follow the plain listener's state.
  void UpdateControls();

 protected:
  // Stops the server for good (once); a derived window calls it from its destructor, so
  // that AfterShutDown runs while the window is whole.
  void ShutDown();

 private:
  void StartServer();
  // Shows the settings problems, or the server's start problems, or hides their line.
  void ShowProblems();

  std::unique_ptr<Log> log_;
  std::unique_ptr<Broker> server_;
  std::vector<std::string> settings_problems_;
  QTimer* idle_timer_ = nullptr;
  bool shut_down_ = false;
};

}  // namespace px
