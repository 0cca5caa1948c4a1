#include "ui/LogMemo.h"

#include <QScrollBar>
#include <exception>

namespace px {

LogMemo::LogMemo(Log& log, QWidget* parent) : QPlainTextEdit(parent), log_(log) {
  setReadOnly(true);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setPlainText(QStringLiteral("... log ..."));
}

void LogMemo::ShowTail() {
  std::string tail;
  try {
    tail = log_.Tail();
  } catch (const std::exception& e) {
    // Told after every log line, so a box per failure would bury the window; the old text
    // stays and the reason goes to the console.
    qWarning("pxserver: the log cannot be shown: %s", e.what());
    return;
  }
  if (tail.empty()) return;
  // The tail ends each line with CR LF and adds one empty line; the box shows that empty
  // line as its last, below the newest log line.
  QString text = QString::fromUtf8(tail);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
  setPlainText(text);
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

}  // namespace px
