// DeskWindow: pxdesk's main window. It hosts the server object: opening it starts the log,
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

#include "db/DbConnection.h"
#include "db/WorkDatabase.h"
#include "registry/SqlServerRegistry.h"
#include "ui/ServerWindow.h"

namespace px::desk {

// Where the window's server reads its INI file and writes its log. Empty: in the home folder
// (util/ProcessPaths.h), as the program does; tests point both into folders of their own.
struct DeskWindowFiles {
  std::string ini_file;
  std::string log_dir;
};

class DeskWindow final : public ServerWindow {
  Q_OBJECT

 public:
  // opener empty: ODBC through the driver the INI file names.
  explicit DeskWindow(DeskWindowFiles files = {}, QWidget* parent = nullptr,
                      ConnectionOpener opener = {});
  // The registry view gives its connection back before the server frees the pool.
  ~DeskWindow() override;

  // The registry, null when the INI file could not be read.
  const SqlServerRegistry* Registry() const { return registry_.get(); }
  // True while the registry view holds its pooled connection.
  bool HasRegistryView() const { return view_ != nullptr; }

 private:
  void BuildControls();
  // The registry view is opened once, after the first start; later starts leave it.
  void AfterStart() override;
  // Reads the three browse queries of the view again into the grids.
  void ShowRegistry() override;
  // The listeners exist once a start got past the pool.
  bool ControlsFollowServer() const override;
  // Opens the registry view on a pooled connection and fills the grids from it.
  void ShowWorkDb();

  std::shared_ptr<SqlServerRegistry> registry_;
  std::unique_ptr<WorkDatabase> view_;
  bool view_tried_ = false;
};

}  // namespace px::desk
