// MainWindow: pxserver's window when it runs on the desktop. It hosts the server object:
// opening it starts the log and the listeners, the operator may stop and start them on other
// ports, switch the answers' encoding and the full logging while they run, browse the three
// registry tables and watch the end of the log, which is shown again after every line;
// closing it stops the server.
#pragma once

#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "ui/ServerWindow.h"

class QTabWidget;

namespace px {

class LogNotifier;

// Where the window's server reads its settings and writes its log. Empty: the program's own
// files in its home folder (util/ProcessPaths.h); tests point both into folders of their own.
struct MainWindowFiles {
  std::string ini_file;
  std::string log_dir;
};

class MainWindow final : public ServerWindow {
  Q_OBJECT

 public:
  explicit MainWindow(MainWindowFiles files = {}, QWidget* parent = nullptr);
  ~MainWindow() override;

 private:
  void BuildControls();
  // Binds the grids to the running registry's tables (after each start and on Refresh).
  void ShowRegistry() override;
  void AfterStart() override { ShowRegistry(); }
  void AfterStop() override { ClearGrids(); }
  // Once a start was tried; before that the enabling rule leaves the controls as they are.
  bool ControlsFollowServer() const override { return Server() != nullptr; }
  void AfterShutDown() override;

  QTabWidget* tabs_ = nullptr;
  LogNotifier* log_notifier_ = nullptr;
};

}  // namespace px
