// DeskWindow: pxdesk's main window. It owns the server object: opening it starts the log,
// reads the INI file, checks the work database and, when the file was read, starts the
// listeners and opens the registry view, which holds one pooled connection for the window's
// whole life and feeds the three grids. The operator may stop and start the listeners on
// other ports, switch the answers' encoding and the full logging, and refresh the grids.
// Unlike pxserver's window the log box is filled once, at the end of the opening, and is not
// refreshed afterwards. Closing it stops the listeners and closes the log.
#pragma once

#include <QWidget>
#include <memory>
#include <string>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QTableView;
class QTimer;

namespace px {
class DataSetModel;
class LogMemo;
}  // namespace px

namespace px::desk {

class DeskServer;
class WorkDatabase;

// Where the window's server reads its INI file and writes its log. Empty: beside the
// executable, as the program does; tests point both into folders of their own.
struct DeskWindowFiles {
  std::string ini_file;
  std::string log_dir;
};

class DeskWindow final : public QWidget {
  Q_OBJECT

 public:
  explicit DeskWindow(DeskWindowFiles files = {}, QWidget* parent = nullptr);
  // The registry view gives its connection back before the server frees the pool.
  ~DeskWindow() override;

  const DeskServer& Server() const { return *server_; }
  // True while the registry view holds its pooled connection.
  bool HasRegistryView() const { return view_ != nullptr; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private slots:
  void OnStartClicked();
  void OnStopClicked();
  void OnRefreshClicked();
  void OnCompressionChanged(const QString& name);
  void OnFullLogToggled(bool on);
  void OnFreeMemoryClicked();
  // Start, Stop and the port boxes follow the plain listener's state.
  void UpdateControls();

 private:
  void BuildControls();
  void StartUp(const DeskWindowFiles& files);
  // Opens the registry view on a pooled connection and fills the grids from it.
  void ShowWorkDb();
  // Reads the three browse queries again into the grids, in the order types, addresses,
  // structures; an error leaves the grids as far as they got.
  void ReadGrids();
  void ShutDown();

  std::unique_ptr<DeskServer> server_;
  std::unique_ptr<WorkDatabase> view_;
  bool shut_down_ = false;

  QLineEdit* edit_port_ = nullptr;
  QLineEdit* edit_ssl_port_ = nullptr;
  QPushButton* button_start_ = nullptr;
  QPushButton* button_stop_ = nullptr;
  QPushButton* button_refresh_ = nullptr;
  QPushButton* button_free_memory_ = nullptr;
  QComboBox* compression_box_ = nullptr;
  QCheckBox* full_log_box_ = nullptr;
  QTableView* structures_grid_ = nullptr;
  QTableView* addresses_grid_ = nullptr;
  QTableView* types_grid_ = nullptr;
  DataSetModel* structures_ = nullptr;
  DataSetModel* addresses_ = nullptr;
  DataSetModel* types_ = nullptr;
  LogMemo* log_memo_ = nullptr;
  QTimer* idle_timer_ = nullptr;
};

}  // namespace px::desk
