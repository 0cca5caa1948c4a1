// LogNotifier: tells the window thread that the application log has a new line. The log's
// writers (request threads among them) only post: each line emits LinePosted, which reaches
// this object's thread through a queued connection, and LogChanged is then emitted there.
// A writer never waits for the window; while one notification is still queued, further
// lines add none, since the refresh it causes reads them all. The log has one listener, so
// a process has one notifier at a time.
#pragma once

#include <QObject>
#include <atomic>
#include <memory>
#include <mutex>

#include "logging/Log.h"

namespace px {

class LogNotifier final : public QObject {
  Q_OBJECT

 public:
  // Registers itself as log's listener; the destructor (or Detach) removes it. The log must
  // outlive the notifier, or Detach be called before it goes.
  explicit LogNotifier(Log& log, QObject* parent = nullptr);
  ~LogNotifier() override;

  // Stops the notifications; later lines reach nobody. Safe to call twice.
  void Detach();

 signals:
  // On this object's thread, once or more after each line written.
  void LogChanged();
  // On the writing thread; connected to Deliver through the event queue.
  void LinePosted();

 private slots:
  void Deliver();

 private:
  // What the listener holds: a writer may still run it after Detach has returned, so it
  // owns the state it needs and finds the notifier gone instead of destroyed.
  struct Link {
    std::mutex mutex;  // guards target against Detach while a writer emits through it
    LogNotifier* target = nullptr;
    std::atomic<bool> pending{false};  // a notification is queued and not yet delivered
  };
  Log* log_;  // null once detached
  std::shared_ptr<Link> link_;
};

}  // namespace px
