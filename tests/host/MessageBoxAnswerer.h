// A test helper for windows that raise message boxes: accepts the next box that opens (it
// runs a modal loop inside the click that raised it) and keeps its text.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>

namespace px::test {

class MessageBoxAnswerer {
 public:
  MessageBoxAnswerer() {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        text_ = box->text();
        box->accept();
        timer_.stop();
      }
    });
    timer_.start();
  }
  const QString& Text() const { return text_; }

 private:
  QTimer timer_;
  QString text_;
};

}  // namespace px::test
