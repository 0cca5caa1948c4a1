// MainWindow: pxserver's window when it runs on the desktop. It hosts the one server object:
// opening it starts the log and the listeners, the operator may stop and start them on other
// ports, switch the answers' encoding and the full logging while they run, browse the three
// registry tables and watch the end of the log; closing it stops the server.
#pragma once

#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "broker/Broker.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableView;
class QTimer;

namespace px {

class DataSetModel;
class LogMemo;
class LogNotifier;

// Where the window's server reads its settings and writes its log. Empty: beside the
// executable, as the program always does; tests point both into folders of their own.
struct MainWindowFiles {
  std::string ini_file;
  std::string log_dir;
};

class MainWindow final : public QWidget {
  Q_OBJECT

 public:
  explicit MainWindow(MainWindowFiles files = {}, QWidget* parent = nullptr);
  ~MainWindow() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private slots:
  void OnStartClicked();
  void OnStopClicked();
  void OnCompressionChanged(const QString& name);
  void OnFullLogToggled(bool on);
  void OnRefreshClicked();
  void OnFreeMemoryClicked();
  // Start, Stop and the port boxes follow the plain listener's state.
  void UpdateControls();

 private:
  void BuildControls();
  void StartUp(const MainWindowFiles& files);
  // Binds the grids to the running registry's tables (after each start and on Refresh).
  void ShowRegistry();
  void ClearGrids();
  // Shows the server's start problems, or hides their line.
  void ShowProblems();
  // Stops the server and closes the log, once.
  void ShutDown();

  std::unique_ptr<Broker> broker_;
  bool shut_down_ = false;
  // The plain listener exists once a start was tried; before that the enabling rule has
  // nothing to follow and leaves the controls as they are.
  bool start_tried_ = false;

  QLineEdit* edit_port_ = nullptr;
  QLineEdit* edit_ssl_port_ = nullptr;
  QPushButton* button_start_ = nullptr;
  QPushButton* button_stop_ = nullptr;
  QComboBox* compression_box_ = nullptr;
  QCheckBox* full_log_box_ = nullptr;
  QPushButton* button_refresh_ = nullptr;
  QPushButton* button_free_memory_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QTableView* structures_grid_ = nullptr;
  QTableView* addresses_grid_ = nullptr;
  QTableView* types_grid_ = nullptr;
  DataSetModel* structures_ = nullptr;
  DataSetModel* addresses_ = nullptr;
  DataSetModel* types_ = nullptr;
  LogMemo* log_memo_ = nullptr;
  // Why the last reading of the settings or start failed, as the service prints it; hidden
  // while there is nothing to say.
  QLabel* problems_ = nullptr;
  LogNotifier* log_notifier_ = nullptr;
  QTimer* idle_timer_ = nullptr;
};

}  // namespace px
