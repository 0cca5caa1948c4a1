// Running a program whose whole life is one main window: it opens when there is a place to
// show it, and closes when the operator closes it or SIGTERM or SIGINT arrives.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

namespace px {

struct WindowProgram {
  const char* name;         // the program's name, first word of its messages
  const char* without_gui;  // appended to the no-display message: what to do instead; may be ""
  // Called inside the running QApplication; the window is shown after it returns. Null: the
  // program cannot run (it has said why) and exits with status 1.
  std::function<std::unique_ptr<QWidget>()> make_window;
};

// Call after BlockStopSignals. Without a display it says so on stderr and returns 2 before
// anything is made (Qt would abort the process); otherwise it returns the event loop's
// status once the window has closed.
int RunWindowProgram(int& argc, char** argv, const WindowProgram& program);

}  // namespace px
