// LogMemo: the read-only box at the bottom of a window that shows the end of the application
// log (the last 101 lines, as Log::Tail gives them). Connect ShowTail to a LogNotifier's
// LogChanged to refresh it after every line.
#pragma once

#include <QPlainTextEdit>

#include "logging/Log.h"

namespace px {

class LogMemo final : public QPlainTextEdit {
  Q_OBJECT

 public:
  // The log must outlive the box.
  explicit LogMemo(Log& log, QWidget* parent = nullptr);

 public slots:
  // Reads the tail of the log and shows it, scrolled to the newest line. Without a log, or
  // when its file cannot be read, the box keeps what it shows.
  void ShowTail();

 private:
  Log& log_;
};

}  // namespace px
