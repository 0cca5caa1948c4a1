/*
 * Runs the event loop around one main window and turns stop signals into an ordinary close. The
 * display is tested first, then the QApplication is made, then the window. Signals arrive through
 * a descriptor the event loop watches, so the close runs as normal code on the window thread and
 * not inside a signal handler.
 */
#include "ui/WindowProgram.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace px {

namespace {

// An empty variable counts as unset. This only looks for a display being named and does not try to
// reach it.
bool HasPlaceForTheWindow(int argc, char** argv) {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-platform") == 0) return true;
  }
  return false;
}

}  // namespace

int RunWindowProgram(int& argc, char** argv, const WindowProgram& program) {
  if (!HasPlaceForTheWindow(argc, argv)) {
    std::fprintf(stderr,
                 "%s: no display for the main window (DISPLAY is not set).\n"
                 "Set QT_QPA_PLATFORM=offscreen to run the window without one%s\n",
                 program.name, program.without_gui);
    return 2;
  }
  QApplication app(argc, argv);
  std::unique_ptr<QWidget> window = program.make_window();
  if (!window) return 1;
  window->show();

  // The stop signals are blocked in every thread; read them on the window thread and close
  // the window as the operator would, which stops the server and closes the log.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  const int signal_fd = signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC);
  std::unique_ptr<QSocketNotifier> on_signal;
  if (signal_fd >= 0) {
    on_signal = std::make_unique<QSocketNotifier>(signal_fd, QSocketNotifier::Read);
    QObject::connect(on_signal.get(), &QSocketNotifier::activated, window.get(), [&] {
      signalfd_siginfo info;
      // Empties the descriptor, so signals already waiting lead to one close; being non-blocking,
      // the read fails once nothing is left and ends the loop.
      while (::read(signal_fd, &info, sizeof info) == sizeof info) {
      }
      window->close();
    });
  }
  const int status = app.exec();
  // The notifier goes first, so that it never watches a closed descriptor.
  on_signal.reset();
  if (signal_fd >= 0) ::close(signal_fd);
  // Widgets must be destroyed while the QApplication still exists.
  window.reset();
  return status;
}

}  // namespace px
