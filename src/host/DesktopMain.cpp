#include "host/DesktopMain.h"

#include <memory>
#include <string>

#include "host/MainWindow.h"
#include "ui/WindowProgram.h"

namespace px {

int RunDesktop(int& argc, char** argv) {
  // The service mode needs no display; the message names it as the way out.
  const std::string without_gui = std::string(", or run \"") + argv[0] +
                                  " /svc\" to start the broker as a service in the foreground.";
  return RunWindowProgram(argc, argv, WindowProgram{"pxserver", without_gui.c_str(), [] {
                                                      return std::make_unique<MainWindow>();
                                                    }});
}

}  // namespace px
